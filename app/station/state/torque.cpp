/*
 * Derives the manual window's status from the shared deadline and turns a torque job's report into
 * either a gate verdict or log lines. check_torque_gate and torque_report_lines read the same
 * TorqueReport fields: refusal, confirmation, walk error and written servos. torque_failure_lines
 * is the only function here that writes shared state, doing so under the shared mutex.
 */
#include "app/station/state/torque.h"

#include <fmt/format.h>

#include "app/station/arm/report_text.h"
#include "app/station/config/station_config.h"

namespace station {
namespace {

// Joins counts as "[a, b, ...]", e.g. [2043, 2092, 1195, 1250, 2000, 1200].
std::string joined_counts(const AxisCounts& counts) {
  std::string out = "[";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(counts[i]);
  }
  return out + "]";
}

ArmError internal(std::string text) { return ArmError{arm_error::Internal{std::move(text)}}; }

}  // namespace

ManualWindow manual_window_status(StationShared& shared, const base::Clock& clock) {
  // The clock is read before locking, so the shared mutex is not held across the clock call.
  const auto now = clock.monotonic_now();
  std::lock_guard lock(shared.mutex);
  ManualWindow out;
  out.pending = shared.fields.torque_pending;
  if (!shared.fields.manual_deadline) return out;
  out.released = true;
  // Remaining time is clamped at zero, then rounded up to whole seconds: 599.2 s left truncates to
  // 599, and the leftover 200 ms adds 1, giving 600; exactly zero stays 0.
  const auto remaining = std::max(*shared.fields.manual_deadline - now, std::chrono::steady_clock::duration::zero());
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining);
  out.seconds_left = static_cast<std::uint64_t>(whole.count()) + (remaining > whole ? 1 : 0);
  return out;
}

std::string format_limit(std::chrono::nanoseconds limit) {
  // Converts to fractional seconds, so 1500 ms prints as 1.5 before the s is appended.
  return format_number(std::chrono::duration<double>(limit).count()) + "s";
}

std::vector<std::string> format_counts(const AxisCounts& counts) {
  std::vector<std::string> out;
  for (const std::int16_t count : counts) out.push_back(std::to_string(count));
  return out;
}

std::expected<TorqueReport, ArmError> check_torque_gate(TorqueReport report) {
  // A refusal is checked before the walk error, and a refusal without a confirmation is an
  // internal fault because the NotAtPark error is built from that confirmation.
  if (report.refused && !report.confirmation) {
    return std::unexpected(
        internal("the hard gate refused but carried no confirmation result (verdict and report disagree)"));
  }
  if (report.refused) {
    return std::unexpected(ArmError{arm_error::NotAtPark{std::string(torque_operation_text(report.operation)),
                                                         std::move(*report.confirmation)}});
  }
  if (report.walk_error) return std::unexpected(std::move(*report.walk_error));
  // Success needs exactly six written servos; any other count with no error is reported as
  // internal.
  if (report.written.size() == 6) return report;
  return std::unexpected(internal("the torque job has neither an error nor all six servos written"));
}

std::vector<std::string> torque_report_lines(const TorqueReport& report) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{}: safe pose {}", torque_operation_text(report.operation), joined_counts(report.target)));
  if (report.confirmation) {
    lines.push_back(fmt::format("  confirmation after the walk: {}", park_confirmation_report(*report.confirmation)));
    if (!park_confirmed(*report.confirmation)) {
      // On a refusal the releasing-as-usual tail is left out, since the refusal line below says
      // nothing was written.
      lines.push_back(fmt::format("  could not confirm the safe pose ({}): this is a report, not a failure{}",
                                  park_state_word(*report.confirmation),
                                  report.refused ? "" : "; releasing torque as usual under the current config"));
    }
  }
  if (report.walk) {
    for (const std::string& line : walk_report_lines(*report.walk)) lines.push_back("  " + line);
  }
  if (!report.written.empty()) {
    lines.push_back(fmt::format("  per-servo torque writes succeeded {}/{}: servos {}", report.written.size(), 6,
                                bracketed_list(report.written)));
  }
  if (report.refused) {
    lines.push_back(
        "  the hard gate (park_confirm_required = true) refused: not one servo was written, the torque stays as it "
        "was");
  }
  if (report.walk_error) lines.push_back(fmt::format("  failed: {}", report.walk_error->text()));
  return lines;
}

ArmError torque_failure_lines(StationShared& shared, ArmError error, std::string_view context) {
  std::lock_guard lock(shared.mutex);
  shared.fields.state_code = 5;
  shared.fields.log.push(fmt::format("{}: {}", context, error.text()));
  shared.fields.log.push(
      "  the torque stays locked (parking with released torque would drop the arm): hold the arm and retry \"Lock "
      "torque (return to the safe pose)\"");
  return error;
}

}  // namespace station
