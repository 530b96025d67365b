#pragma once
// Who may act on the arm right now: the gate every arm operation passes just
// before its job, the refusal texts, and the small helpers the station's
// command paths share.

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/station/arm/arm_error.h"
#include "app/station/arm/station_shared.h"
#include "app/station/source/camera_link.h"

namespace station {

// Success when nobody owns the arm or the owner is allowed; otherwise the
// busy error "cannot {operation} right now: {reason}". The lock is released
// before returning: the caller's station mutex keeps other command paths out.
std::expected<void, ArmError> check_station_activity(StationShared& shared, std::string_view operation,
                                                     std::initializer_list<StationActivity> allowed);

// The owner, read under the shared lock.
StationActivity station_activity(StationShared& shared);
// The busy reason of the current owner, read under the shared lock.
std::string arm_busy_reason(StationShared& shared);

// The same refusal as a reply, for operations gated through the activity:
// "cannot {} right now: {}", code arm_busy, no detail.
CameraLinkError arm_busy_error(StationShared& shared, std::string_view operation);

// The arm error as the station replies with it: its text and its code.
CameraLinkError arm_error_reply(const ArmError& error);

// "Joint 1=2048 Joint 2=2048 … Joint 6=1200".
std::string format_joint_readout(const std::array<std::int16_t, 6>& counts);

// Sets the stop flag and wakes every waiter.
void request_run_stop(StationShared& shared);

}  // namespace station
