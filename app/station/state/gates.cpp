/*
 * Gates arm operations on the arm's current owner and turns refusals into replies. Each reader
 * here takes the shared mutex for a single read. arm_busy_error gets its reason through
 * arm_busy_reason, which locks and unlocks on its own, so no lock is held while the message is
 * formatted.
 */
#include "app/station/state/gates.h"

#include <algorithm>

#include <fmt/format.h>

namespace station {

std::expected<void, ArmError> check_station_activity(StationShared& shared, std::string_view operation,
                                                     std::initializer_list<StationActivity> allowed) {
  std::lock_guard lock(shared.mutex);
  const StationActivity owner = station_activity(shared.fields);
  // Nobody owning the arm passes every operation, even one whose allowed list is empty; otherwise
  // the owner's enum value is narrowed into the Busy error's byte field.
  if (owner == StationActivity::Nobody || std::find(allowed.begin(), allowed.end(), owner) != allowed.end()) {
    return {};
  }
  return std::unexpected(ArmError{arm_error::Busy{.operation = std::string(operation),
                                                  .reason = std::string(arm_busy_reason(shared.fields)),
                                                  .owner = static_cast<std::uint8_t>(owner)}});
}

StationActivity station_activity(StationShared& shared) {
  std::lock_guard lock(shared.mutex);
  return station_activity(shared.fields);
}

std::string arm_busy_reason(StationShared& shared) {
  std::lock_guard lock(shared.mutex);
  return std::string(arm_busy_reason(shared.fields));
}

CameraLinkError arm_busy_error(StationShared& shared, std::string_view operation) {
  return CameraLinkError::coded(fmt::format("cannot {} right now: {}", operation, arm_busy_reason(shared)), "arm_busy");
}

CameraLinkError arm_error_reply(const ArmError& error) { return CameraLinkError::coded(error.text(), error.code()); }

// For counts {2048, -1, ...} joints are numbered from 1 and joined by single spaces: "Joint 1=2048
// Joint 2=-1 ...".
std::string format_joint_readout(const std::array<std::int16_t, 6>& counts) {
  std::string out;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("Joint {}={}", i + 1, counts[i]);
  }
  return out;
}

void request_run_stop(StationShared& shared) { shared.request_stop(); }

}  // namespace station
