#pragma once
// The arm worker's jobs, their parameters and their replies.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/station/arm/arm_error.h"
#include "app/station/config/station_config.h"

namespace station {

// What every moving job carries; the station fills it from the validated
// configuration.
struct MoveParams {
  AxisCounts target{};
  JointLimits limits{};
  MoveMode mode = MoveMode::exact;
  std::uint16_t sync_speed = 0;   // sent with 0x45
  std::uint16_t exact_time = 0;   // sent with every 0x33
  std::chrono::nanoseconds settle{};
  std::chrono::nanoseconds wait_cap{};  // the longest the worker waits after sending
};

AxisCounts axis_counts(const JointCounts& counts);

namespace arm_job {
struct ReadPositions {};
struct JointMove {
  std::string label;
  MoveParams params;
};
struct ReleaseTorque {
  MoveParams params;  // the safe pose as target
  AxisCounts tolerance{};
  ParkConfirmChannel channel = ParkConfirmChannel::at32_cache;
  bool confirmation_required = false;
};
struct LockTorque {
  MoveParams params;  // the safe pose as target
};
}  // namespace arm_job

using ArmJob = std::variant<arm_job::ReadPositions, arm_job::JointMove, arm_job::ReleaseTorque, arm_job::LockTorque>;

// "read current coordinates", "joint move", ...
std::string_view job_name(const ArmJob& job);

inline constexpr std::string_view kOpenLoopNote =
    "Joint motion is open-loop: counts were sent in the mode above and we waited for \"estimated travel + settle\"; "
    "this path has no position readback (0x33/0x45 are written by the firmware straight to the servo bus, bypassing "
    "the AT32 cache), so confirmed=false only means \"no evidence of arrival\"; it does not mean this move failed";

struct WalkReport {
  std::string label;
  std::vector<int> clamped_axes;
  std::vector<int> unreachable_axes;
  std::string note{kOpenLoopNote};
  std::uint64_t estimated_ms = 0;
  AxisCounts requested{};
  AxisCounts sent{};
  bool sync = false;
  bool confirmed = false;  // joint motion is open loop: always false
};

enum class TorqueOperation { Release, Lock };
std::string_view torque_operation_text(TorqueOperation operation);  // "release torque", "lock torque"

struct TorqueReport {
  TorqueOperation operation = TorqueOperation::Release;
  std::vector<int> written;  // servo ids, in order
  AxisCounts target{};       // the safe pose walked to
  std::optional<WalkReport> walk;
  std::optional<ArmError> walk_error;
  std::optional<ParkConfirmation> confirmation;  // release only, once its walk succeeded
  bool refused = false;                          // the hard gate refused the release
};

namespace arm_reply {
struct Positions {
  JointCounts counts{};
};
struct Walk {
  WalkReport report;
};
struct Torque {
  TorqueReport report;
};
}  // namespace arm_reply

using ArmReply = std::variant<arm_reply::Positions, arm_reply::Walk, arm_reply::Torque>;

}  // namespace station
