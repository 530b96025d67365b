/*
 * Turns arm results into report text with fmt: bracketed counts and id lists, the
 * park-confirmation verdict with its state word and per-axis detail, and the lines for one joint
 * move. park_confirmed and park_state_word test the same fields the same way, so "confirmed"
 * appears exactly when the state word is within_tolerance.
 */
#include "app/station/arm/report_text.h"

#include <fmt/format.h>

#include "app/station/arm/arm_job.h"

namespace station {
namespace {

// Formats each element of any iterable fmt can print; an empty range gives "[]".
template <class Range>
std::string join_bracketed(const Range& values) {
  std::string out = "[";
  bool first = true;
  for (const auto& value : values) {
    if (!first) out += ", ";
    out += fmt::format("{}", value);
    first = false;
  }
  return out + "]";
}

}  // namespace

std::string format_counts_list(const std::optional<JointCounts>& counts) {
  return counts ? join_bracketed(*counts) : std::string("unreadable");
}

std::string bracketed_list(const std::vector<int>& values) { return join_bracketed(values); }

bool park_confirmed(const ParkConfirmation& c) {
  // A before-read equal to the after-read means the cache was not refreshed, so even an in-band
  // reading is rejected; with no before-read, only the after-read and the misses decide.
  return c.after && c.misses && c.misses->empty() && (!c.before || *c.before != *c.after);
}

std::string park_state_word(const ParkConfirmation& c) {
  if (!c.after) return "readback_failed";
  // The stale-cache check precedes the tolerance check, so an unchanged reading is reported as
  // cache_not_refreshed whether or not it has misses.
  if (c.before && *c.before == *c.after) return "cache_not_refreshed";
  // An after-read with no misses list also lands here.
  if (!c.misses || !c.misses->empty()) return "refreshed_but_out_of_tolerance";
  return "within_tolerance";
}

std::string park_confirmation_report(const ParkConfirmation& c) {
  std::string detail;
  if (!c.misses) {
    detail = "no confirmation value was read, so no comparison is possible";
  } else if (!c.misses->empty()) {
    for (const AxisMiss& miss : *c.misses) {
      if (!detail.empty()) detail += "; ";
      // miss.axis is 1-based, so axis 2 looks up tolerance[1]; {:+} always shows the sign, as in
      // +30 or -10.
      detail += fmt::format("Joint {} target {} read {} (off by {:+}, tolerance {})", miss.axis, miss.target, miss.read,
                            miss.difference, c.tolerance[static_cast<std::size_t>(miss.axis - 1)]);
    }
  } else {
    detail = fmt::format("every axis is within the confirmation band ({})", join_bracketed(c.tolerance));
  }
  return fmt::format("{} ({}; channel {}): before the walk {}; after the walk {}; {}",
                     park_confirmed(c) ? "confirmed" : "not confirmed", park_state_word(c),
                     confirm_channel_text(c.channel), format_counts_list(c.before), format_counts_list(c.after),
                     detail);
}

std::vector<std::string> walk_report_lines(const WalkReport& report) {
  std::vector<std::string> lines;
  // This line is always present; the clamp and quantization lines follow only when their axis
  // lists are non-empty.
  lines.push_back(fmt::format("  estimated movement {} ms (settle follows)", report.estimated_ms));
  if (!report.clamped_axes.empty()) {
    std::string clamps;
    for (int axis : report.clamped_axes) {
      if (!clamps.empty()) clamps += ", ";
      // Axes are 1-based: for axis 2 with requested 4000 and sent 3000, index 1 gives "axis 2:
      // 4000 -> 3000".
      const auto i = static_cast<std::size_t>(axis - 1);
      clamps += fmt::format("axis {}: {} -> {}", axis, report.requested[i], report.sent[i]);
    }
    lines.push_back(fmt::format(
        "  limit clamp (requested values exceed joint_limits; sent only after clamping to the limit table): {}",
        clamps));
  }
  if (!report.unreachable_axes.empty()) {
    lines.push_back(fmt::format("  sync quantization unreachable (1-based axis numbers {}): the gripper can only land "
                                "on discrete points, so the actual position differs from the sent value by a few "
                                "counts",
                                join_bracketed(report.unreachable_axes)));
  }
  return lines;
}

}  // namespace station
