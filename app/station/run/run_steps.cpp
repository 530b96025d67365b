/*
 * Carries out the small steps a calibration run shares: handing the run thread its own references
 * to RunControl's shared objects, waits that a stop cuts short, writing progress or failure into
 * the locked RunStatus, a failed pose's manifest record, the wall-clock reading, and the checks on
 * the chessboard pattern and each camera frame. No function keeps state between calls; each reads
 * or updates only what it is handed.
 */
#include "app/station/run/run_steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "calib/error.h"

namespace station {
namespace {

// Longest single sleep in wait_unless_stopped, which bounds how long a stop can go unnoticed
// during a wait.
constexpr std::chrono::milliseconds kWaitSlice{25};

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  // Empty or all-blank input yields an empty view, which parse_count then rejects.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Digits only, one optional leading "+".
std::optional<std::uint32_t> parse_count(std::string_view text) {
  // std::from_chars does not accept a leading '+', so it is stripped here; a lone "+" leaves empty
  // text and is rejected below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  // The digit check has already ruled out signs and blanks, so from_chars fails here only on
  // overflow, e.g. "4294967296" is too large for uint32.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

RunHandles run_handles(const RunControl& control) {
  return RunHandles{.run_root = control.run_root,
                    .cancel_requested = control.cancel_requested,
                    .running = control.running,
                    .wrap_up_claimed = control.wrap_up_claimed,
                    .status = control.status,
                    .result = control.result};
}

bool wait_unless_stopped(const std::atomic<bool>& cancel_requested, const StationClock& clock,
                         std::chrono::nanoseconds duration) {
  for (;;) {
    // The flag is tested before the duration, so a stop set during the last slice still returns
    // false. Example: 60 ms sleeps 25, 25 and 10 ms and tests the flag four times.
    if (cancel_requested.load()) return false;
    if (duration <= std::chrono::nanoseconds::zero()) return true;
    const std::chrono::nanoseconds slice = std::min<std::chrono::nanoseconds>(duration, kWaitSlice);
    clock.sleep_for(slice);
    duration -= slice;
  }
}

RunOutcome fail_run(Locked<RunStatus>& status, std::string text) {
  // The lambda copies text before the move below, so the status message and the Failed outcome
  // carry the same words.
  status.update([&](RunStatus& s) {
    s.phase = 7;
    s.message = text;
  });
  return run_outcome::Failed{std::move(text)};
}

void set_run_message(Locked<RunStatus>& status, std::string text) {
  status.update([&](RunStatus& s) { s.message = std::move(text); });
}

RunPoseRecord failed_pose_record(const PlannedPose& pose, std::string label, std::string reason) {
  RunPoseRecord record;
  record.label = std::move(label);
  record.movement = pose.movement;
  record.pose = pose.pose;
  // Only the requested counts are known for a failed pose; applied, clamped, unreachable, left,
  // right and estimated_move_ms stay empty or zero.
  for (const auto count : axis_counts(pose.counts)) record.requested.push_back(count);
  record.reason = std::move(reason);
  record.status = "failed";
  record.index = pose.index;
  return record;
}

std::uint64_t unix_now_seconds(const StationClock& clock) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, reported as 0 instead of wrapping to a huge
  // unsigned value.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::expected<ChessboardPattern, std::string> parse_calibration_pattern(std::string_view pattern) {
  const std::string_view text = trim(pattern);
  std::size_t at = std::string_view::npos;
  std::size_t width = 1;
  // Splits at the first separator found, so "8x6x2" leaves "6x2" as the row part, which then fails
  // the digit check.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == 'x' || text[i] == 'X' || text[i] == '*') {
      at = i;
      break;
    }
    // This separator spans more than one char, and width records how far to skip so the row part
    // starts after all of it.
    if (text.substr(i).starts_with("\u00d7")) {
      at = i;
      width = 2;
      break;
    }
  }
  if (at == std::string_view::npos) {
    return std::unexpected(fmt::format("[calibration].pattern should be `<cols>x<rows>` (e.g. 8x6), got '{}'", text));
  }
  // Example: " 8 X 6 " trims to "8 X 6", at is 2, and the parts trim to "8" and "6".
  const std::string_view parts[2] = {trim(text.substr(0, at)), trim(text.substr(at + width))};
  const std::string_view names[2] = {"column count", "row count"};
  std::uint32_t counts[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    auto count = parse_count(parts[i]);
    if (!count) {
      return std::unexpected(
          fmt::format("[calibration].pattern has a non-integer {}: '{}' (should look like 8x6)", names[i], parts[i]));
    }
    counts[i] = *count;
  }
  // Counts of 0 or 1 parse but cannot form a board, so they fail with calib's InvalidBoardPattern
  // wording.
  if (counts[0] < 2 || counts[1] < 2) {
    return std::unexpected(fmt::format("[calibration].pattern '{}' does not form a chessboard: {}", text,
                                       calib::to_text(calib::InvalidBoardPattern{counts[0], counts[1]})));
  }
  return ChessboardPattern{.cols = counts[0], .rows = counts[1]};
}

std::expected<ClassifiedImage, std::string> classify_station_image(StationFrame frame, std::string_view eye) {
  auto* image = std::get_if<station_frame::Image>(&frame);
  if (image == nullptr) {
    return std::unexpected(fmt::format(
        "the {} returned a depth frame: calibration needs whole left/right images, not depth", eye));
  }
  const std::vector<std::uint8_t>& b = image->bytes;
  // The frame came by value, so its bytes are moved into the result. Frames shorter than these
  // headers, or with other bytes, fall through to the error.
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    return ClassifiedImage{.bytes = std::move(image->bytes), .extension = "jpg"};
  }
  if (b.size() >= 4 && b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47) {
    return ClassifiedImage{.bytes = std::move(image->bytes), .extension = "png"};
  }
  return std::unexpected(fmt::format("the {} frame is neither a whole JPEG nor a PNG (bad byte header):calibration "
                                     "accepts only these two whole-frame bitmaps",
                                     eye));
}

}  // namespace station
