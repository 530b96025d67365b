/*
 * Renders ArmError for people and for callers. text() and code() each std::visit the detail
 * variant with a visitor that has one overload per alternative, so an alternative added to the
 * variant fails to compile until both visitors handle it. Texts nest: Config, Io and
 * WorkerSpawnFailed embed the text of the error they carry, ReadbackFailed and TorquePartial embed
 * a shared nested ArmError's text, and NotAtPark hands its evidence to park_confirmation_report.
 * share wraps an error in the const shared pointer that those nested fields hold.
 */
#include "app/station/arm/arm_error.h"

#include <fmt/format.h>

#include "app/station/arm/report_text.h"
#include "app/station/transport/duration_text.h"

namespace station {
namespace {

// Joins one sentence per axis with "; ". For example, axis 2 off by 40 with tolerance 15 reads
// "Joint 2 is off by 40 counts (tolerance 15 counts)". An empty list yields the all-within
// sentence instead of an empty string.
std::string miss_text(const std::vector<AxisOff>& misses) {
  if (misses.empty()) return "every axis is within tolerance";
  std::string out;
  for (const AxisOff& miss : misses) {
    if (!out.empty()) out += "; ";
    out += fmt::format("Joint {} is off by {} {} (tolerance {} {})", miss.axis, miss.off, "counts", miss.tolerance,
                       "counts");
  }
  return out;
}

struct TextOf {
  // Uses the configuration error's own text with no arm prefix; its code is likewise the shared
  // station configuration code.
  std::string operator()(const arm_error::Config& e) const { return e.error.text(); }
  std::string operator()(const arm_error::Io& e) const { return fmt::format("arm serial I/O failed: {}", e.error.text()); }
  std::string operator()(const arm_error::WorkerUnavailable& e) const {
    return fmt::format("the arm worker thread is unavailable, cannot {}: {}", e.job, e.reason);
  }
  std::string operator()(const arm_error::WorkerSpawnFailed& e) const {
    return fmt::format("cannot spawn the arm worker thread: {}", e.error.text());
  }
  std::string operator()(const arm_error::ReadbackIncomplete& e) const {
    return fmt::format(
        "the coordinate readback is missing {}: cannot do a per-axis judgement. Under the joint-counts convention "
        "the confirmation read requires the `0x0B` reply to carry 6 servo positions (payload ≥ 24 bytes); please "
        "check the firmware version and baud rate, and do not judge \"confirmed\" when something is missing",
        e.missing);
  }
  std::string operator()(const arm_error::NotConverged& e) const {
    return fmt::format("the walk did not converge within {} to target {}: last read {}, {} ({} readbacks, {} of them "
                       "failed)",
                       duration_text(e.within), e.target.text(), e.last_read.text(), miss_text(e.misses), e.readbacks,
                       e.failed);
  }
  // last may be null, and the sentence then ends at the colon with nothing after it.
  std::string operator()(const arm_error::ReadbackFailed& e) const {
    return fmt::format("all {} readbacks failed within {}; cannot decide whether it arrived: {}", e.attempts,
                       duration_text(e.within), e.last ? e.last->text() : std::string());
  }
  std::string operator()(const arm_error::Busy& e) const {
    return fmt::format("cannot {} right now: {}", e.operation, e.reason);
  }
  // The evidence text from park_confirmation_report follows the colon.
  std::string operator()(const arm_error::NotAtPark& e) const {
    return fmt::format("the arm is not confirmed to be at the safe pose; refusing to {} (not a single servo was "
                       "written, torque is unchanged): {}",
                       e.operation, park_confirmation_report(e.confirmation));
  }
  std::string operator()(const arm_error::InvalidSpeed&) const {
    return "the joint-walk speed cannot be 0: the firmware treats 0 as **top speed**, which this station does not "
           "allow (give 1..=3400); not a single byte was sent this time";
  }
  // written lists the servos that succeeded before failing_servo, in the order write_servo_torque
  // wrote them; a null nested error leaves the tail empty.
  std::string operator()(const arm_error::TorquePartial& e) const {
    return fmt::format("per-servo {} did not complete for all servos: already wrote {}, servo {} failed: {}",
                       e.operation, bracketed_list(e.written), e.failing_servo, e.error ? e.error->text() : std::string());
  }
  std::string operator()(const arm_error::Internal& e) const {
    return fmt::format("internal invariant broken: {} (no guessing, no continuing; please report this error as-is)",
                       e.text);
  }
};

// Every code is a fixed snake_case string; all arm-specific variants carry an arm_ prefix, while
// Config shares the station configuration code and Internal reports station_internal.
struct CodeOf {
  std::string_view operator()(const arm_error::Config&) const { return kStationConfigCode; }
  std::string_view operator()(const arm_error::Io&) const { return "arm_io"; }
  std::string_view operator()(const arm_error::WorkerUnavailable&) const { return "arm_worker_unavailable"; }
  std::string_view operator()(const arm_error::WorkerSpawnFailed&) const { return "arm_worker_spawn_failed"; }
  std::string_view operator()(const arm_error::ReadbackIncomplete&) const { return "arm_readback_incomplete"; }
  std::string_view operator()(const arm_error::NotConverged&) const { return "arm_not_converged"; }
  std::string_view operator()(const arm_error::ReadbackFailed&) const { return "arm_readback_failed"; }
  std::string_view operator()(const arm_error::Busy&) const { return "arm_busy"; }
  std::string_view operator()(const arm_error::NotAtPark&) const { return "arm_not_at_park"; }
  std::string_view operator()(const arm_error::InvalidSpeed&) const { return "arm_invalid_speed"; }
  std::string_view operator()(const arm_error::TorquePartial&) const { return "arm_torque_partial"; }
  std::string_view operator()(const arm_error::Internal&) const { return "station_internal"; }
};

}  // namespace

// Always six name=value pairs separated by single spaces, in the fixed x, y, z, pitch, roll, claw
// order.
std::string Coordinates::text() const {
  static constexpr const char* kNames[6] = {"x", "y", "z", "pitch", "roll", "claw"};
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{}={}", kNames[i], values[i]);
  }
  return out;
}

std::string ArmError::text() const { return std::visit(TextOf{}, detail); }

std::string_view ArmError::code() const { return std::visit(CodeOf{}, detail); }

// Moves the error into a shared const object, so several nested errors can point to one copy.
ArmErrorPtr share(ArmError error) { return std::make_shared<const ArmError>(std::move(error)); }

}  // namespace station
