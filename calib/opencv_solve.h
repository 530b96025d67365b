#pragma once
// The fisheye stereo solve: each eye alone (one guarded retry when OpenCV's
// conditioning check refuses a pose), the pair together, the rectification,
// and a second fit with k3/k4 pinned to zero when the first is degenerate or
// suspect.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "calib/error.h"
#include "calib/solve.h"

namespace calib {

struct Point3 {
  double x = 0, y = 0, z = 0;
};

// The three OpenCV operations of the solve, as a seam: tests put exact
// values where OpenCV would need contrived pictures to produce them.
// Errors are SolveFailed; for calibrate_eye its message is OpenCV's error
// text alone, for the others it is "OpenCV call failed: {text}".
struct FisheyeBackend {
  std::function<std::expected<EyeCalibration, CalibError>(const std::vector<Point3>& object,
                                                          const std::vector<std::vector<Point2>>& image,
                                                          std::uint32_t width, std::uint32_t height, bool pin_k3_k4,
                                                          bool check_cond)>
      calibrate_eye;
  struct StereoResult {
    EyeCalibration left, right;  // refined K and D (rms unused)
    std::array<double, 9> R{};
    std::array<double, 3> T{};
    double rms = 0;
  };
  std::function<std::expected<StereoResult, CalibError>(
      const std::vector<Point3>& object, const std::vector<std::vector<Point2>>& left,
      const std::vector<std::vector<Point2>>& right, const EyeCalibration& left_eye, const EyeCalibration& right_eye,
      std::uint32_t width, std::uint32_t height, bool pin_k3_k4)>
      stereo_calibrate;
  std::function<std::expected<Rectification, CalibError>(const StereoFit& fit, std::uint32_t width,
                                                         std::uint32_t height)>
      rectify;
};

// cv::fisheye::calibrate, cv::fisheye::stereoCalibrate, cv::fisheye::stereoRectify.
const FisheyeBackend& opencv_fisheye_backend();

struct SolvedFit {
  StereoFit fit;
  Rectification rectification;
};

// The board's corners in board order: (c * spacing, r * spacing, 0).
std::vector<Point3> board_object_points(std::uint32_t cols, std::uint32_t rows, double spacing);

// True when two poses agree within 1 px in every corner of both eyes.
bool has_duplicate_captures(const std::vector<PoseCorners>& poses);

// Appends the chosen fit's notes to `notes` on success only.
std::expected<SolvedFit, CalibError> solve_fisheye_stereo(const SolveRequest& request, std::vector<std::string>& notes,
                                                          const FisheyeBackend& backend = opencv_fisheye_backend());

}  // namespace calib
