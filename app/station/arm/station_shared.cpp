/*
 * Implements the bounded line log and the ownership queries over the station's shared fields.
 * push_log and request_stop take StationShared::mutex themselves. station_activity, walk_blocker,
 * arm_busy_reason and take_queued_walks work on a StationSharedFields passed in and take no lock.
 */
#include "app/station/arm/station_shared.h"

namespace station {

void LogRing::push(std::string line) {
  // With a limit of 500, the 501st push drops the oldest line and counts it. The emptiness guard
  // means a limit of 0 still keeps the newest line rather than popping an empty deque.
  if (lines_.size() >= limit_ && !lines_.empty()) {
    lines_.pop_front();
    ++dropped_;
  }
  lines_.push_back(std::move(line));
}

void LogRing::push_all(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) push(line);
}

void StationShared::push_log(std::string line) {
  std::lock_guard lock(mutex);
  fields.log.push(std::move(line));
}

void StationShared::request_stop() {
  {
    std::lock_guard lock(mutex);
    // The flag is set under the mutex before the notify, so a waiter that checks it in its wait
    // predicate cannot miss the wake.
    fields.stop_requested = true;
  }
  changed.notify_all();
}

namespace {

bool calibrating(const StationSharedFields& f) {
  // calibration_owner alone is enough, even while state_code is idle.
  return f.state_code == kStateCalibrating || f.state_code == kStateComputing || f.calibration_owner;
}

}  // namespace

StationActivity station_activity(const StationSharedFields& f) {
  if (f.state_code == kStateTeaching) return StationActivity::Teaching;
  if (f.manual_deadline) return StationActivity::ManualWindow;
  // walk_handoff counts here but not in walk_blocker, so other callers see a queued walk as the
  // owner while the walk thread does not block on it.
  if (f.walk_handoff || f.joint_walk_active) return StationActivity::HandoffOrWalk;
  if (calibrating(f)) return StationActivity::Calibration;
  return StationActivity::Nobody;
}

StationActivity walk_blocker(const StationSharedFields& f) {
  if (f.state_code == kStateTeaching) return StationActivity::Teaching;
  if (f.manual_deadline) return StationActivity::ManualWindow;
  if (f.joint_walk_active) return StationActivity::HandoffOrWalk;
  if (calibrating(f)) return StationActivity::Calibration;
  return StationActivity::Nobody;
}

std::string_view busy_reason(StationActivity owner) {
  switch (owner) {
    case StationActivity::Teaching:
      return "Teaching: the arm is owned by the teaching session (it resumes when teaching ends)";
    case StationActivity::ManualWindow:
      return "Manual teaching: torque is released and a hand is holding the arm; click Lock torque (back to the safe "
             "pose) or wait for the automatic retract";
    case StationActivity::HandoffOrWalk:
      return "The arm is in use by this window (handoff or walk in progress); it resumes shortly";
    case StationActivity::Calibration:
      return "Calibrating: the arm is owned by the calibration run, so readings are paused (they resume when it "
             "finishes)";
    case StationActivity::Nobody:
      break;
  }
  // Nobody reaches here and gets the empty sentence.
  return "";
}

std::string_view arm_busy_reason(const StationSharedFields& fields) { return busy_reason(station_activity(fields)); }

std::vector<QueuedWalk> take_queued_walks(StationSharedFields& fields) {
  std::vector<QueuedWalk> taken;
  // Empty slots add nothing, so the result holds 0, 1 or 2 walks, the in-flight one first.
  if (fields.walk_in_flight) taken.push_back(*std::exchange(fields.walk_in_flight, std::nullopt));
  if (fields.walk_waiting) taken.push_back(*std::exchange(fields.walk_waiting, std::nullopt));
  return taken;
}

}  // namespace station
