#pragma once
// The small steps every part of a run shares: waits a stop cuts short, the
// progress message, the failed pose's record, the pattern and the picture
// checks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/station/arm/arm_operations.h"
#include "app/station/run/run_outcome.h"
#include "app/station/source/camera_link.h"

namespace station {

// Sleeps in slices of at most 25 ms on `clock`, checking the flag before
// every slice. False as soon as the flag is set; true when the whole
// duration passed.
bool wait_unless_stopped(const std::atomic<bool>& cancel_requested, const StationClock& clock,
                         std::chrono::nanoseconds duration);

// Phase 7 and the text as message; the Failed outcome with that text.
RunOutcome fail_run(Locked<RunStatus>& status, std::string text);
void set_run_message(Locked<RunStatus>& status, std::string text);

RunPoseRecord failed_pose_record(const PlannedPose& pose, std::string label, std::string reason);

// Whole seconds since 1970 UTC on `clock`; 0 when it reads earlier.
std::uint64_t unix_now_seconds(const StationClock& clock);

struct ChessboardPattern {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};
// "8x6" and its spellings with X, * or ×, blanks around the parts allowed.
std::expected<ChessboardPattern, std::string> parse_calibration_pattern(std::string_view pattern);

struct ClassifiedImage {
  std::vector<std::uint8_t> bytes;
  std::string_view extension;  // "jpg" or "png"
};
// The frame's bytes when they are a whole JPEG or PNG; `eye` is "left eye"
// or "right eye".
std::expected<ClassifiedImage, std::string> classify_station_image(StationFrame frame, std::string_view eye);

}  // namespace station
