#pragma once
// The records of the fisheye stereo solve: the poses that go in, the fits of
// the pair, and the solution the package is written from. Lengths are in the
// unit of the board spacing (millimetres), pixels in the pictures' pixels.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calib/corners.h"

namespace calib {

struct PoseCorners {
  std::string label;
  std::vector<Point2> left;   // board order
  std::vector<Point2> right;  // board order
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct SolveRequest {
  std::vector<PoseCorners> poses;  // at least one
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  double spacing = 0;
};

struct EyeCalibration {
  std::array<double, 9> K{};  // row-major
  std::array<double, 4> D{};  // k1..k4
  double rms = 0;
};

struct EyeIntrinsics {
  double fx = 0, fy = 0, cx = 0, cy = 0, k1 = 0, k2 = 0, k3 = 0, k4 = 0;
};

struct StereoFit {
  std::vector<std::string> notes;
  double stereo_rms = 0;
  double worst_mono_rms = 0;
  EyeIntrinsics left, right;
  std::array<double, 9> R{};  // left camera to right camera, row-major
  std::array<double, 3> T{};  // TX, TY, TZ
};

struct Rectification {
  std::array<double, 9> R1{}, R2{};
  std::array<double, 12> P1{}, P2{};
  std::array<double, 16> Q{};
};

struct StereoSolution {
  std::vector<std::string> notes;
  EyeIntrinsics left, right;
  std::array<double, 9> R{};
  std::array<double, 3> T{};
  std::array<double, 9> R1{}, R2{};
  std::array<double, 12> P1{}, P2{};
  std::array<double, 16> Q{};
  std::uint64_t valid_poses = 0;
  double stereo_rms_px = 0;
  double baseline_mm = 0;
};

StereoSolution assemble_stereo_solution(std::uint64_t valid_poses, const StereoFit& fit, const Rectification& rect,
                                        std::vector<std::string> notes);

// OpenCV's 0-based index of the pose its conditioning check refused, read
// from "… CALIB_CHECK_COND … input array {n}"; none without the marker.
std::optional<std::uint64_t> parse_check_cond_pose_index(std::string_view text);

// The sentence of an eye whose monocular calibration failed.
std::string describe_monocular_failure(std::string_view eye_label, const std::vector<std::string>& pose_labels,
                                       std::string_view error_text, const std::optional<std::string>& note);

}  // namespace calib
