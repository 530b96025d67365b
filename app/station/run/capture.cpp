/*
 * Captures one calibration pose. It grabs stereo pairs through the camera link, writes both
 * images, detects the chessboard in each eye, and accepts the pose only when two detections in a
 * row agree within kStillShiftPx. A failed detection retries after waits taken from retry_scales.
 * A still-moving image is re-checked up to kMaxStillChecks times. The cancel flag is polled before
 * every grab and during every wait. PoseFiles remembers what this pose wrote so that each failure
 * removes those images.
 */
#include "app/station/run/capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "base/atomic_file.h"
#include "calib/image.h"
#include "calib/opencv_detect.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using namespace capture_result;

struct Detection {
  std::vector<calib::Point2> left;
  std::vector<calib::Point2> right;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::chrono::nanoseconds seconds(double value) {
  // Written as !(value > 0) so NaN, zero and negatives all yield no wait.
  if (!(value > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value));
}

// Replaces an earlier grab's file of the same pose whole: no half picture
// ever stands at the final name.
std::expected<void, std::string> write_image(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  auto written = base::write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      base::AtomicWriteOptions{.existing_final = base::ExistingFinal::replace});
  if (!written) return std::unexpected(fmt::format("image write failed {}: {}", path.string(), written.error().message));
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  // Errors are ignored, so a file that is already gone is not a failure.
  fs::remove(path, ignored);
}

// The image files one pose has written so far: a pose that fails leaves
// none, also those of an earlier grab that a later one did not replace.
class PoseFiles {
 public:
  void wrote(const fs::path& path) {
    // Repeated grabs write the same paths, and each path is listed once.
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(path);
  }
  void remove_all() {
    for (const fs::path& path : paths_) remove_quietly(path);
    paths_.clear();
  }

 private:
  std::vector<fs::path> paths_;
};

// Decoding and detection take seconds on a picture without a board: no lock
// is held here.
std::expected<Detection, std::string> detect_pair(const std::vector<std::uint8_t>& left_bytes,
                                                  const std::vector<std::uint8_t>& right_bytes,
                                                  const CaptureRequest& request) {
  auto left = calib::decode_grayscale_image(left_bytes);
  if (!left) return std::unexpected(calib::to_text(left.error()));
  auto right = calib::decode_grayscale_image(right_bytes);
  if (!right) return std::unexpected(calib::to_text(right.error()));
  // Both eyes must decode to one size, or the corners would not describe a single pair.
  if (left->width != right->width || left->height != right->height) {
    return std::unexpected(fmt::format("left and right dimensions differ (left {}x{}, right {}x{}): this is not the "
                                       "same pair of images",
                                       left->width, left->height, right->width, right->height));
  }
  const auto [cols, rows] = request.pattern;
  auto left_corners = calib::detect_chessboard_opencv(*left, cols, rows);
  if (!left_corners) return std::unexpected(fmt::format("left-eye detection failed: {}", calib::to_text(left_corners.error())));
  auto right_corners = calib::detect_chessboard_opencv(*right, cols, rows);
  if (!right_corners) {
    return std::unexpected(fmt::format("right-eye detection failed: {}", calib::to_text(right_corners.error())));
  }
  // The pitch is measured on the left eye only; the right eye's board size is not checked.
  const double pitch = minimum_pitch(left_corners->corners, cols);
  if (pitch < request.min_pitch_px) {
    return std::unexpected(fmt::format(
        "the chessboard is too small in the image: minimum pitch {:.3f} px < [calibration].min_pitch_px {:.3f} px", pitch,
        request.min_pitch_px));
  }
  return Detection{.left = std::move(left_corners->corners),
                   .right = std::move(right_corners->corners),
                   .width = left->width,
                   .height = left->height};
}

}  // namespace

CornerShift corner_shift(const std::vector<calib::Point2>& previous_left,
                         const std::vector<calib::Point2>& previous_right, const std::vector<calib::Point2>& left,
                         const std::vector<calib::Point2>& right) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Different corner counts give infinite shifts, which can never pass the stillness test.
  if (previous_left.size() != left.size() || previous_right.size() != right.size()) return {kInf, kInf};
  double sum = 0;
  double max = 0;
  std::size_t count = 0;
  // Both eyes are pooled: with 48 corners per eye the mean is taken over 96 distances.
  for (const auto& [before, now] : {std::pair{&previous_left, &left}, std::pair{&previous_right, &right}}) {
    for (std::size_t i = 0; i < now->size(); ++i) {
      const double d = std::hypot((*now)[i].x - (*before)[i].x, (*now)[i].y - (*before)[i].y);
      sum += d;
      max = std::max(max, d);
      ++count;
    }
  }
  // Two empty detections give mean and max of 0.
  return CornerShift{.mean = count == 0 ? 0.0 : sum / static_cast<double>(count), .max = max};
}

double minimum_pitch(const std::vector<calib::Point2>& corners, std::uint32_t cols) {
  double pitch = std::numeric_limits<double>::infinity();
  // Fewer than two columns have no neighbours, so the pitch stays infinite.
  if (cols < 2) return pitch;
  // Corners are row-major with cols per row, and only neighbours within a row are measured. An 8x6
  // board gives 7 gaps in each of 6 rows, 42 distances.
  for (std::size_t row = 0; row < corners.size(); row += cols) {
    for (std::size_t i = row + 1; i < std::min<std::size_t>(row + cols, corners.size()); ++i) {
      pitch = std::min(pitch, std::hypot(corners[i].x - corners[i - 1].x, corners[i].y - corners[i - 1].y));
    }
  }
  return pitch;
}

std::string safe_image_base_name(std::string_view movement, std::string_view pose) {
  std::string name = fmt::format("{}-{}", movement, pose);
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  // With movement ".." and pose "a", "..-a" becomes "_.-a", so no name starts with a dot.
  if (name.starts_with('.')) name[0] = '_';
  return name;
}

std::string claim_image_base_name(std::set<std::string>& taken, std::string_view movement, std::string_view pose) {
  const std::string base = safe_image_base_name(movement, pose);
  std::string name = base;
  // A taken "arm-p" leads to "arm-p-2", then "arm-p-3"; the name returned is recorded as taken.
  for (std::uint64_t n = 2; taken.contains(name); ++n) name = fmt::format("{}-{}", base, n);
  taken.insert(name);
  return name;
}

CaptureResult capture_pose(const CaptureRequest& request) {
  // cancel_requested must be set; it is dereferenced unconditionally.
  const std::atomic<bool>& cancel = *request.cancel_requested;
  std::optional<Detection> previous;
  // ladder counts this pose's failed detections and indexes retry_scales.
  std::size_t ladder = 0;
  int still_checks = 0;
  std::uint64_t grabs = 0;
  PoseFiles files;
  const auto fail = [&](std::string reason) {
    files.remove_all();
    return Failed{std::move(reason)};
  };
  for (;;) {
    if (cancel.load()) return Stopped{};
    auto pair = request.camera->stereo_pair();
    ++grabs;
    if (!pair) return fail(fmt::format("could not grab this left/right pair: {}", pair.error().message()));
    // A link error or an unusable image fails the pose at once, without retrying.
    auto left = classify_station_image(std::move(pair->first), "left eye");
    if (!left) return fail(std::move(left.error()));
    auto right = classify_station_image(std::move(pair->second), "right eye");
    if (!right) return fail(std::move(right.error()));

    const fs::path left_path = request.run_dir / fmt::format("{}_left.{}", request.base_name, left->extension);
    const fs::path right_path = request.run_dir / fmt::format("{}_right.{}", request.base_name, right->extension);
    // The right image is written after the left, so if its write fails, fail() also removes the
    // left one.
    if (auto written = write_image(left_path, left->bytes); !written) return fail(std::move(written.error()));
    files.wrote(left_path);
    if (auto written = write_image(right_path, right->bytes); !written) return fail(std::move(written.error()));
    files.wrote(right_path);

    auto detection = detect_pair(left->bytes, right->bytes, request);
    if (!detection) {
      // A failed attempt keeps no images, so a later fail() finds nothing left to remove.
      files.remove_all();
      // The pose fails on the fifth failed detection, or earlier with fewer retry scales. With two
      // scales it fails on the third, reporting 3 attempts.
      if (ladder >= 4 || ladder >= request.retry_scales.size()) {
        return fail(fmt::format("no complete chessboard in {} consecutive attempts (last: {});this pose has no "
                                "usable image pair and the retry ladder is exhausted",
                                ladder + 1, detection.error()));
      }
      // A negative scale waits not at all.
      const double wait = std::max(0.0, request.retry_scales[ladder]);
      set_run_message(*request.status,
                      fmt::format("{}: detection failed ({}), grabbing again in {}s (attempt {})",
                                  request.message_prefix, detection.error(), wait, grabs + 1));
      // A cancel during the wait stops the pose; its images are already removed.
      if (!wait_unless_stopped(cancel, *request.clock, seconds(wait))) return Stopped{};
      ++ladder;
      continue;
    }

    std::string verdict = "first detection passed; waiting for the image to settle before re-checking";
    if (previous) {
      const CornerShift shift = corner_shift(previous->left, previous->right, detection->left, detection->right);
      // A pose is captured only on a second detection, and both the mean and the max must be
      // within the threshold.
      if (shift.mean <= kStillShiftPx && shift.max <= kStillShiftPx) {
        return Captured{.left_path = left_path,
                        .right_path = right_path,
                        .left = std::move(detection->left),
                        .right = std::move(detection->right),
                        .width = detection->width,
                        .height = detection->height};
      }
      verdict = fmt::format("image is still moving (corner shift vs. the previous detection: mean {:.3f} px / max "
                            "{:.3f} px,criterion <= {:.2f} / <= {:.2f})",
                            shift.mean, shift.max, kStillShiftPx, kStillShiftPx);
    }
    // Each check compares against the latest detection, not the first one.
    previous = std::move(*detection);
    ++still_checks;
    // The first detection also counts here, so the pose fails on detection kMaxStillChecks + 1
    // that is still not still.
    if (still_checks > kMaxStillChecks) {
      return fail(fmt::format("{} consecutive re-checks never saw a still image (about {:.1f} s; last: {});this pose "
                              "has no usable image pair -- losing a pose is acceptable, keeping a mid-motion image "
                              "is not",
                              still_checks, still_checks * kRecheckSeconds, verdict));
    }
    set_run_message(*request.status, fmt::format("{}: {}, re-checking in {}s (attempt {})", request.message_prefix,
                                                 verdict, kRecheckSeconds, still_checks + 1));
    if (!wait_unless_stopped(cancel, *request.clock, seconds(kRecheckSeconds))) return Stopped{};
  }
}

}  // namespace station
