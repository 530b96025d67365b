#pragma once
// One pose's stereo capture: grab a pair, keep both pictures only when the
// whole board shows in both eyes, large enough, and no longer moving.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/station/arm/arm_operations.h"
#include "app/station/run/run_steps.h"
#include "calib/corners.h"

namespace station {

// Between two detections every corner may shift this far (pixels), on
// average and at most, for the picture to count as still.
inline constexpr double kStillShiftPx = 5.0;
inline constexpr int kMaxStillChecks = 10;
inline constexpr double kRecheckSeconds = 0.7;

struct CaptureRequest {
  CameraLink* camera = nullptr;
  const StationClock* clock = nullptr;
  const std::atomic<bool>* cancel_requested = nullptr;
  Locked<RunStatus>* status = nullptr;
  std::filesystem::path run_dir;
  std::string base_name;      // the image files' stem, already safe as a file name
  std::string message_prefix;  // "Pose {}/{} - {}"
  ChessboardPattern pattern;
  double min_pitch_px = 0;
  std::vector<double> retry_scales;
};

namespace capture_result {
struct Captured {
  std::filesystem::path left_path;
  std::filesystem::path right_path;
  std::vector<calib::Point2> left;
  std::vector<calib::Point2> right;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Failed {
  std::string reason;
};
struct Stopped {};
}  // namespace capture_result
using CaptureResult = std::variant<capture_result::Captured, capture_result::Failed, capture_result::Stopped>;

CaptureResult capture_pose(const CaptureRequest& request);

struct CornerShift {
  double mean = 0;
  double max = 0;
};
// How far the corners moved between two detections, left list then right
// list; infinite both when the counts differ.
CornerShift corner_shift(const std::vector<calib::Point2>& previous_left,
                         const std::vector<calib::Point2>& previous_right, const std::vector<calib::Point2>& left,
                         const std::vector<calib::Point2>& right);

// The smallest distance between neighbouring corners within a row of `cols`;
// infinite when `cols` is below 2.
double minimum_pitch(const std::vector<calib::Point2>& corners, std::uint32_t cols);

// The image base name of movement-pose: "/" and NUL become "_", and so does
// a leading ".", so no name leaves the run directory.
std::string safe_image_base_name(std::string_view movement, std::string_view pose);

// The picture name of a run's next pose: its safe base name, or, when an
// earlier pose of the run has that name ("a-b" + "c" and "a" + "b-c" both
// make a-b-c), the name with "-2", "-3", ... (the first one free), so no
// pose replaces or removes another's pictures. `taken` holds the names the
// run gave so far.
std::string claim_image_base_name(std::set<std::string>& taken, std::string_view movement, std::string_view pose);

}  // namespace station
