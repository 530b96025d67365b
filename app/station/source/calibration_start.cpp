// The station's side of a calibration run: the teaching step and the run
// start of `start` and `continue`, taking the arm for calibration, ending a
// run (park and hand back), and `stop`.

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/station/arm/report_text.h"
#include "app/station/ipc/command_args.h"
#include "app/station/poses/walk_json.h"
#include "app/station/poses/walk_queue.h"
#include "app/station/source/run_plan.h"
#include "app/station/source/station.h"
#include "app/station/state/gates.h"

namespace station {
namespace {

using base::json::Value;

// Error code shared by the teach step's refusals and the automatic mode's "not every pose taught"
// refusal, so a caller can tell both apart from plain argument errors.
constexpr std::string_view kAutoIncomplete = "station_auto_poses_incomplete";

// Every refusal in this file goes through here: the text, a machine-readable code and an optional
// detail string are packed into one coded CameraLinkError and returned as the unexpected branch.
std::unexpected<CameraLinkError> refusal(std::string message, std::string_view code,
                                         std::optional<std::string> detail = std::nullopt) {
  return std::unexpected(CameraLinkError::coded(std::move(message), code, std::move(detail)));
}

// Builds the JSON string arrays for the reply's skipped fields; an empty vector gives an empty
// array, not null.
Value text_array(const std::vector<std::string>& texts) {
  Value out = Value::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

}  // namespace

// `continue` differs from `start` only in its label and an extra log line, since each round gets a
// new run directory. Arguments are read in order: skip_poses, then the three flags. The first
// malformed one returns its error before anything moves. Missing ones default to an empty list and
// false. For example, {"auto_upload": true} gives flags {false, false, true}.
std::expected<Value, CameraLinkError> Station::start_command(StationCommand command, const Value& args) {
  const bool is_continue = command == command::continue_run;
  if (is_continue) {
    log("'Continue calibration': this station has no 'pause', so this command **runs one more whole round** (a new "
        "run directory, without overwriting the previous round)");
  }
  auto skip = arg_string_array(args, "skip_poses");
  if (!skip) return std::unexpected(std::move(skip.error()));
  // Indexes here match `names` below: 0 is auto, 1 is teach, 2 is auto_upload.
  bool flags[3] = {false, false, false};
  const std::string_view names[3] = {"auto", "teach", "auto_upload"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto flag = arg_bool(args, names[i]);
    if (!flag) return std::unexpected(std::move(flag.error()));
    flags[i] = flag->value_or(false);
  }
  return start_calibration(is_continue ? "Continue calibration" : "Start calibration",
                           skip->value_or(std::vector<std::string>{}), flags[0], flags[1], flags[2]);
}

// Teach wins over a run: with teach set, skip_poses and auto_upload are ignored and no run or
// ownership change happens.
std::expected<Value, CameraLinkError> Station::start_calibration(std::string_view label,
                                                                 const std::vector<std::string>& skip_poses,
                                                                 bool auto_mode, bool teach, bool auto_upload) {
  if (teach) return teach_step(label, auto_mode);
  return start_run(label, skip_poses, auto_mode, auto_upload);
}

// Only walks the arm to the first movement group's center pose and reports it; it neither claims
// the arm for calibration nor starts a run.
std::expected<Value, CameraLinkError> Station::teach_step(std::string_view label, bool auto_mode) {
  // Teach without auto is an argument error, checked before the station lock is taken.
  if (!auto_mode) {
    return refusal("the teach step only makes sense in automatic calibration mode: teach must be given together with "
                   "auto",
                   "invalid_args");
  }
  std::lock_guard lock(mutex_);
  const StationConfig config = inner_.config;
  if (config.movements.empty()) {
    const std::string message =
        "The config has no movement group: automatic calibration has no nearest position to walk to";
    push_log_line(message);
    return refusal(message, kAutoIncomplete);
  }
  const MovementGroup& first = config.movements.front();
  const auto center = first.poses.find("center");
  if (center == first.poses.end()) {
    log(fmt::format("movement '{}' has no center pose: teach the center position first, then do automatic calibration",
                    first.name));
    return refusal("The first movement group has no center pose: teach the center position first, then do automatic "
                   "calibration",
                   kAutoIncomplete);
  }
  // A failed walk becomes the arm error's reply and nothing is logged; on success the walk report
  // lines are logged before the summary line.
  auto report = move_joint("auto_teach", center->second, JointWalkMode::exact, true, config.move_speed);
  if (!report) return std::unexpected(arm_error_reply(report.error()));
  for (std::string& line : walk_report_lines(*report)) log(std::move(line));
  log(fmt::format("'{}' teach step: sent a joint move to {}.center and waited out the estimated travel + settle; this "
                  "is open loop, with no position readback confirmation",
                  label, first.name));
  return Value{{"teach", true},
               {"movement", first.name},
               {"pose", "center"},
               {"counts", json_counts_array(axis_counts(center->second))},
               {"report", walk_report_json(*report)},
               {"note", "The teach step only sends the arm to the nearest position; the page overlays the teach "
                        "frame, and the 3x5 run starts only after you confirm and click start"}};
}

// Runs its steps in a fixed order. It refuses during an upload, then validates the config and
// builds the plan under the station lock. Only after that does begin_run claim the arm, and then
// the plan goes to the background starter. Because every refusal comes before begin_run, a refused
// start never touches ownership or the arm state.
std::expected<Value, CameraLinkError> Station::start_run(std::string_view label,
                                                         const std::vector<std::string>& skip_poses, bool auto_mode,
                                                         bool auto_upload) {
  // Checked first and without the station lock: an upload in progress takes the video channel
  // away, so no run may begin until it is done.
  if (deploy_status_line(*deploy_status_).state == DeployState::deploying) {
    const std::string message =
        "The upload is re-registering the board's USB gadget and the video channel will disappear; start again after "
        "the upload finishes";
    log(fmt::format("'{}' refused: {}", label, message));
    push_log_line(message);
    return refusal(message, "deploy_deploying");
  }

  RunPlan plan;
  {
    std::lock_guard lock(mutex_);
    // The "loading config" line is only logged when the rebuild reports that it did something.
    if (rebuild_pose_table_locked()) log(fmt::format("'{}': loading config", label));
    // Structural problems block the start; poses that are merely missing do not, since they only
    // mean "not run this round".
    const std::vector<std::string> structural = check_movement_groups(inner_.config.movements);
    if (!structural.empty()) {
      log(fmt::format("'{}' refused: the config still has {} structural problems", label, structural.size()));
      return refusal(fmt::format("The config still has {} structural problems, so calibration cannot start(missing "
                                 "poses do not count: that just means \"not run this round\", see the snapshot's "
                                 "poses.missing)",
                                 structural.size()),
                     "station_config_incomplete", fmt::format("{}", fmt::join(structural, "; ")));
    }
    // The plan is built from this snapshot of the config, so later config changes do not affect a
    // run already started.
    const StationConfig config = inner_.config;
    RunPoseList list = build_run_pose_list(config.movements);
    if (!list.problems.empty()) {
      log(fmt::format("'{}' refused: the run pose table has {} problems (counts out of range, or not a single "
                      "runnable pose;this table is never used to drive real hardware)",
                      label, list.problems.size()));
      return refusal("The run pose table cannot be used for calibration: cells with out-of-range counts must be fixed "
                     "to 0..=4095,and when no pose is runnable, teach at least one group first (a value is never "
                     "guessed for you here)",
                     "station_run_poses_unusable", fmt::format("{}", fmt::join(list.problems, "; ")));
    }
    // Starts with every pose kept, so the no-skip path needs no call to skip_named_poses.
    SkippedPoses skipped{.kept = std::move(list.poses), .skipped = {}, .unknown = {}};
    if (!skip_poses.empty()) {
      skipped = skip_named_poses(std::move(skipped.kept), skip_poses);
      if (!skipped.skipped.empty()) {
        log(fmt::format("'{}': skipping {} poses this time (unchecked in the UI): {}", label, skipped.skipped.size(),
                        fmt::join(skipped.skipped, ", ")));
      }
      // Unknown names are logged and ignored rather than refused.
      if (!skipped.unknown.empty()) {
        log(fmt::format("these names were not found in the config and were ignored (the UI state may be stale): {}",
                        fmt::join(skipped.unknown, ", ")));
      }
    }
    // Runnable poses were already proven by the empty problem list, so an empty kept list here can
    // only come from skipping. For example, with two poses both unchecked, the run is refused with
    // the detail "skipping 2 poses this time: a, b".
    if (skipped.kept.empty()) {
      log(fmt::format("'{}' refused: every pose was unchecked, calibration will not start", label));
      return refusal("Not a single pose is checked for this calibration: all were excluded from this run,so "
                     "calibration will not start (check at least one cell in the UI to run it)",
                     "station_run_poses_all_skipped",
                     fmt::format("skipping {} poses this time: {}", skipped.skipped.size(),
                                 fmt::join(skipped.skipped, ", ")));
    }
    // Automatic mode allows no skipped pose. After that, check_auto_poses decides which poses run,
    // and its returned list replaces the kept one.
    if (auto_mode) {
      if (!skipped.skipped.empty()) {
        const std::string detail = fmt::format("automatic calibration cannot skip poses, but the list has: {}",
                                               fmt::join(skipped.skipped, ", "));
        log(fmt::format("'{}' refused: {}", label, detail));
        return refusal("automatic calibration must run the full 3 distances x 5 points: no pose may be skipped",
                       "station_auto_poses_skipped", detail);
      }
      auto fifteen = check_auto_poses(config.movements, skipped.kept);
      if (!fifteen) {
        log(fmt::format("'{}' refused: {}", label, fifteen.error()));
        return refusal("automatic calibration requires 3 distances, each with all 5 built-in poses taught",
                       kAutoIncomplete, fifteen.error());
      }
      skipped.kept = std::move(*fifteen);
    }
    // The plan is built while mutex_ is still held. begin_run locks mutex_ itself, so it is called
    // only after this scope has closed.
    plan = make_run_plan(std::move(skipped.kept), std::move(list.untaught), std::move(skipped.skipped), config,
                         auto_mode, auto_upload);
  }

  // Only a station opened without the run services (a test of its other
  // commands) lacks the starter; reaching a start there is a broken test.
  if (!start_run_) {
    fmt::print(stderr, "[station] '{}' reached without a calibration run starter\n", label);
    std::abort();
  }
  // This is where the arm becomes calibration's. A gate refusal here discards the finished plan
  // and changes nothing.
  if (auto begun = begin_run(); !begun) return std::unexpected(std::move(begun.error()));

  plan.config_path = config_path_text_;
  const std::size_t planned = plan.poses.size();
  Value reply{{"run", "started"},
              {"planned", planned},
              {"skipped_poses", text_array(plan.skipped_poses)},
              {"skipped_movements", text_array(plan.skipped_movements)},
              {"note", "The run has started on a background thread: progress is in the snapshot's "
                       "progress/index/total/captured, stop with stop (returns to the safe pose, then hands ownership "
                       "back)"}};
  // Copied before the plan is moved into the starter, because the log line below still needs it.
  const std::vector<std::string> untaught = plan.skipped_movements;
  start_run_(run_, std::move(plan), camera_);

  log(fmt::format("'{}': calibration run started ({} poses).", label, planned));
  // Only announced here; the upload itself is not started by this function.
  if (auto_upload) {
    log("Automatic upload is on: after this round succeeds and the arm is back in the safe pose, the calibration "
        "package is uploaded to the board and loaded");
  }
  if (!untaught.empty()) {
    log(fmt::format("  these movements have no count taught at all and are skipped as a whole (**not silent**): {}",
                    fmt::join(untaught, ", ")));
  }
  return reply;
}

// Takes mutex_ and then shared_->mutex, the same order finish_run uses. The empty allowed list
// means the station must be free of any activity before calibration can take the arm.
std::expected<void, CameraLinkError> Station::begin_run() {
  std::lock_guard lock(mutex_);
  if (auto expired = check_manual_window_limit(); !expired) return std::unexpected(arm_error_reply(expired.error()));
  if (auto gate = check_station_activity(*shared_, "start calibration", {}); !gate) {
    return std::unexpected(arm_error_reply(gate.error()));
  }
  std::lock_guard shared_lock(shared_->mutex);
  shared_->fields.state_code = kStateCalibrating;
  shared_->fields.calibration_owner = true;
  shared_->fields.log.push(
      "Calibration started: the arm is owned by calibration (from the first move until it finishes parking)");
  return {};
}

// Parks the arm and hands it back. The result depends on the marks. With neither the owner flag
// nor a calibrating or computing state set, it returns success without parking, so a second call
// does nothing. With the owner flag set, queued walks are dropped and the arm parks; success
// returns it to idle. A failed park, or a calibrating state without the owner flag, still hands
// the arm back and then returns the error.
std::expected<void, ArmError> Station::finish_run() {
  std::lock_guard lock(mutex_);
  std::optional<ArmError> failure;
  {
    std::lock_guard shared_lock(shared_->mutex);
    StationSharedFields& f = shared_->fields;
    // Calibration's own marks, not the derived owner: a cell walk that
    // slipped in beside the run outranks calibration in the derivation, and
    // ending "nothing" then would leave the arm owned by a finished run.
    if (!f.calibration_owner && f.state_code != kStateCalibrating && f.state_code != kStateComputing) return {};
    if (f.calibration_owner) {
      // Queued walks are dropped before parking so that none of them can run after the arm is back
      // in the safe pose.
      for (const QueuedWalk& walk : take_queued_walks(f)) {
        f.log.push(fmt::format("Calibration finished: dropped the queued walk {} (no walk is carried over when the "
                               "run ends; go back to the safe pose first)",
                               queued_walk_text(walk)));
      }
    } else {
      // The state still says calibrating but the run no longer owns the arm. No park is attempted;
      // the marks are cleared below and a Busy error is returned.
      failure = ArmError{arm_error::Busy{.operation = "end the calibration run",
                                         .reason = std::string(busy_reason(StationActivity::Calibration)),
                                         .owner = static_cast<std::uint8_t>(StationActivity::Calibration)}};
    }
  }
  if (!failure) {
    const StationConfig& config = inner_.config;
    // The walk runs without the shared mutex held, so readers of the shared fields are not blocked
    // for the whole travel time.
    auto parked = run_joint_walk("safe pose", config.park_counts, config.park_mode, config.park_speed,
                                 config.park_time_ms);
    std::lock_guard shared_lock(shared_->mutex);
    StationSharedFields& f = shared_->fields;
    if (parked) {
      f.calibration_owner = false;
      f.state_code = kStateIdle;
      f.log.push("Calibration complete");
      return {};
    }
    f.log.push(fmt::format("failed to end the calibration run: the joint move back to the safe pose was not sent: {}",
                           parked.error().text()));
    f.log.push("  ownership has been handed back to the operator: hold the arm, then click \"Lock torque (return to "
               "the safe pose)\"");
    failure = std::move(parked.error());
  }
  {
    std::lock_guard shared_lock(shared_->mutex);
    shared_->fields.calibration_owner = false;
    shared_->fields.state_code = kStateIdle;
    shared_->fields.log.push("Calibration run: computation finished; the arm is handed back to idle tools");
  }
  log(fmt::format("Parking failed ({}): arm ownership has been handed back, but **the arm may not be in the safe "
                  "pose**; confirm by hand before operating it",
                  failure->text()));
  return std::unexpected(std::move(*failure));
}

// Calling stop with no run active is a no-op reply. Otherwise it sets the cancel flag and then
// races the run's own wrap-up with compare_exchange on wrap_up_claimed. Only the winner calls
// finish_run. If the run claimed first, `claimed` is false and the reply says it was parked by
// "run".
std::expected<Value, CameraLinkError> Station::stop_command() {
  if (!run_.running->load()) {
    log("'Stop': idle, no calibration is running (stop is idempotent)");
    return Value{{"stopped", false}, {"note", "idle: no calibration is running"}};
  }
  run_.cancel_requested->store(true);
  bool unclaimed = false;
  const bool claimed = run_.wrap_up_claimed->compare_exchange_strong(unclaimed, true);
  if (claimed) {
    // A failed park returns its error here, before the run thread is taken or joined.
    if (auto finished = finish_run(); !finished) return std::unexpected(arm_error_reply(finished.error()));
  }
  // No station lock is held here: the run's own wrap-up may need it.
  if (auto thread = run_.take_thread(); thread && thread->joinable()) {
    // A std::thread cannot join itself, so when stop is called from the run thread that thread is
    // detached instead.
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
  // The status is read after the join, so `captured` and `run_dir` reflect the finished run.
  const RunStatus status = run_status();
  return Value{{"stopped", true},
               {"parked_by", claimed ? "stop" : "run"},
               {"captured", status.captured},
               {"run_dir", status.run_dir},
               {"note", claimed ? "This run was cancelled: the arm is back in the safe pose and ownership has been "
                                  "handed back; the captured pictures and run manifest are kept (for manual "
                                  "inspection)"
                                : "This run already finished by itself: parking and handing ownership back were done "
                                  "by the run's wrap-up"}};
}

}  // namespace station
