// The arm steps a calibration run takes on the station: the walk to each
// pose and the hand-over to the computation.

#include <fmt/format.h>

#include "app/station/source/station.h"
#include "app/station/state/gates.h"

namespace station {
namespace {

constexpr std::string_view kSendPose = "send the calibration pose";

}  // namespace

std::expected<std::optional<WalkReport>, ArmError> Station::send_calibration_pose(
    std::string label, const JointCounts& counts, const MoveParams& walk_settings, std::uint16_t move_speed,
    const std::atomic<bool>& cancel_requested) {
  std::lock_guard lock(mutex_);
  if (auto expired = check_manual_window_limit(); !expired) return std::unexpected(std::move(expired.error()));
  if (move_speed == 0) return std::unexpected(ArmError{arm_error::InvalidSpeed{}});
  if (auto gate = check_station_activity(*shared_, kSendPose, {StationActivity::Calibration}); !gate) {
    return std::unexpected(std::move(gate.error()));
  }
  // The gate lets a walk through for nobody too. A run thread that passed
  // its own stop check and then waited here while `stop` parked the arm and
  // handed it back must not walk it away from the safe pose again.
  if (cancel_requested.load()) return std::nullopt;
  {
    std::lock_guard shared_lock(shared_->mutex);
    if (!shared_->fields.calibration_owner) {
      return std::unexpected(ArmError{arm_error::Busy{
          .operation = std::string(kSendPose),
          .reason = "the calibration run no longer owns the arm (it was stopped and the arm handed back)",
          .owner = static_cast<std::uint8_t>(station_activity(shared_->fields))}});
    }
  }
  return run_joint_walk(std::move(label), counts, walk_settings.mode, move_speed, walk_settings.exact_time);
}

std::expected<void, ArmError> Station::claim_compute_stage() {
  std::lock_guard shared_lock(shared_->mutex);
  StationSharedFields& f = shared_->fields;
  if (!f.calibration_owner) {
    return std::unexpected(ArmError{arm_error::Busy{
        .operation = "enter calibration computation",
        .reason = "Calibrating: the arm is owned by the calibration run, so readings are paused (they resume when it "
                  "finishes)",
        .owner = static_cast<std::uint8_t>(station_activity(f))}});
  }
  f.state_code = kStateComputing;
  f.log.push("Calibration run: pose capture finished, entering the computation stage (the arm is still owned by this "
             "calibration; it is handed back after the computation and the return to the safe pose)");
  return {};
}

}  // namespace station
