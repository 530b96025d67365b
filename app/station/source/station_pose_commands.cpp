// The pose-cell commands: writing one cell (set_axis), writing and walking
// or walking alone (nudge_to), adding a pose copied from another cell
// (add_pose), and the walk queue behind them.

#include <fmt/format.h>

#include "app/station/config/pose_edits.h"
#include "app/station/config/write_back.h"
#include "app/station/ipc/command_args.h"
#include "app/station/poses/pose_lookup.h"
#include "app/station/poses/walk_json.h"
#include "app/station/source/pose_args.h"
#include "app/station/source/station.h"
#include "app/station/state/gates.h"
#include "base/result.h"

namespace station {
namespace {

using base::json::Value;

// Joins the two names with a dot, e.g. "wave" and "up" give "wave.up".
std::string label_of(std::string_view movement, std::string_view pose) { return fmt::format("{}.{}", movement, pose); }

}  // namespace

// Locking wrapper for callers that do not already hold mutex_. nudge_to_command holds mutex_
// across both the edit and its walk request, so it calls the _locked form directly.
std::expected<PoseCellEdit, CameraLinkError> Station::edit_pose_cell(const std::string& movement,
                                                                     const std::string& pose, std::uint8_t axis,
                                                                     std::string_view text) {
  std::lock_guard lock(mutex_);
  return edit_pose_cell_locked(movement, pose, axis, text);
}

std::expected<PoseCellEdit, CameraLinkError> Station::edit_pose_cell_locked(const std::string& movement,
                                                                            const std::string& pose,
                                                                            std::uint8_t axis, std::string_view text) {
  // The movement and pose are checked against the loaded config first, so an unknown cell is
  // refused before the file is touched.
  const MovementGroup* group = find_movement(inner_.config.movements, movement);
  if (!group) {
    const std::string where = inner_.config.path ? inner_.config.path->string() : std::string("<memory>");
    return std::unexpected(config_error_reply(config_failure(config_error::MovementNotFound{movement, where})));
  }
  if (!group->poses.contains(pose)) {
    return std::unexpected(config_error_reply(config_failure(config_error::PoseWithoutCounts{movement, pose})));
  }
  auto path = writable_config_path(inner_.config);
  if (!path) return std::unexpected(config_error_reply(path.error()));

  // Before, the limits and the new value all come from the text the write
  // replaces, so a concurrent structural edit cannot slip in between.
  PoseCellEdit edit;
  // edit_movement_pose calls this with the file's document and the cell's current counts. An empty
  // optional means nothing is written, and a value means these six counts are written. The lambda
  // also fills edit, which the code after the call reads.
  auto plan = [&](const StationDocument& document,
                  const JointCounts& current) -> std::expected<std::optional<JointCounts>, StationConfigError> {
    const AxisLimits limits = axis_limits(document.config.robot.joint_limits, axis);
    // The stored count is passed as i16, and plan_cell_edit reports before, after, requested,
    // changed and clamped.
    auto planned = plan_cell_edit(text, axis, static_cast<std::int16_t>(current[axis]), limits);
    if (!planned) return std::unexpected(config_failure(config_error::InvalidCellInput{planned.error()}));
    edit = *planned;
    if (!edit.changed) return std::optional<JointCounts>();
    // A limit hand-edited below 0 must not wrap into a count; one above
    // 4095 is refused by the writer's count check.
    if (edit.after < 0) {
      return std::unexpected(config_failure(config_error::NotSixCounts{
          fmt::format("movement {}.{}", movement, pose), fmt::format("count {} is below 0", edit.after)}));
    }
    JointCounts counts = current;
    counts[axis] = static_cast<std::uint16_t>(edit.after);
    return std::optional<JointCounts>(counts);
  };
  auto outcome = edit_movement_pose(*path, movement, pose, plan);
  if (!outcome) return std::unexpected(config_error_reply(outcome.error()));

  // edit was filled in by plan during edit_movement_pose. An unchanged edit only logs, and the
  // in-memory row is left as it is.
  if (!edit.changed) {
    shared_->push_log(fmt::format("edit changed nothing for {}.{}: {} (still {}): no file written and no walk",
                                  movement, pose, joint_name(axis), edit.after));
  } else {
    shared_->push_log(fmt::format(
        "wrote back to {}.{}: {}: {} -> {} ({}; backup {})", movement, pose, joint_name(axis), edit.before,
        edit.after,
        edit.clamped ? fmt::format("clamped per joint_limits, requested {}", edit.requested) : "within limits",
        outcome->backup.value_or("none")));
    // The in-memory row is patched at once under the exclusive poses lock. Readers therefore see
    // the new count even if the rebuild below fails and keeps the old table.
    std::unique_lock poses_lock(poses_lock_);
    for (PoseRow& row : poses_.rows) {
      if (row.movement != movement || row.pose != pose) continue;
      row.counts[axis] = static_cast<std::uint16_t>(edit.after);
      break;
    }
  }
  // The rebuild runs even when nothing changed. A false result leaves poses_ as patched above.
  edit.reloaded = rebuild_pose_table_locked();
  return edit;
}

// enqueue_walk decides the outcome under shared_->mutex. Waiters on shared_->changed are woken
// only when the outcome is neither unchanged nor refused.
WalkOutcome Station::queue_walk(std::string label, const JointCounts& counts) {
  // Nobody would take a queued walk off the queue, and its hand-off would
  // hold the arm from every other operation until the next reload.
  if (!walk_thread_) {
    return WalkOutcome{WalkRequest::refused,
                       "the walk thread of this station did not start, so edited cells cannot walk the arm; load the "
                       "configuration again to retry"};
  }
  std::lock_guard lock(shared_->mutex);
  WalkOutcome outcome = enqueue_walk(shared_->fields, QueuedWalk{std::move(label), counts});
  if (outcome.request != WalkRequest::unchanged && outcome.request != WalkRequest::refused) {
    shared_->changed.notify_all();
  }
  return outcome;
}

// The lookup runs under the shared poses lock held by the PoseTableRead. Returns nullopt when no
// row matches movement and pose.
std::optional<JointCounts> Station::find_row_counts(std::string_view movement, std::string_view pose) {
  const PoseTableRead read = read_pose_table();
  return station::find_row_counts(read.table.rows, movement, pose);
}

// The shared lock lives inside the returned value, so the table is read under it until that value
// is destroyed.
Station::PoseTableRead Station::read_pose_table() { return PoseTableRead{std::shared_lock(poses_lock_), poses_}; }

bool Station::rebuild_pose_table() {
  std::lock_guard lock(mutex_);
  return rebuild_pose_table_locked();
}

// Expects mutex_ to be held. The new table is built outside poses_lock_, so readers wait only for
// the move. If the reload fails, poses_ is left untouched and false is returned.
bool Station::rebuild_pose_table_locked() {
  if (!reload_config()) return false;
  StationPoses poses = build_pose_table(inner_.config);
  std::unique_lock lock(poses_lock_);
  poses_ = std::move(poses);
  return true;
}

// Each TRY returns early with the error of the step that failed. edit_pose_cell takes mutex_
// itself. Only an actual change is logged, and the reply carries reloaded from the rebuild.
std::expected<Value, CameraLinkError> Station::set_axis_command(const Value& args) {
  const std::string movement = TRY(arg_string(args, "movement"));
  const std::string pose = TRY(arg_string(args, "pose"));
  const std::string joint = TRY(arg_string(args, "joint"));
  const std::uint8_t axis = TRY(parse_joint_axis(joint));
  const std::string text = TRY(arg_text(args));
  const PoseCellEdit edit = TRY(edit_pose_cell(movement, pose, axis, text));
  if (edit.changed) {
    log(fmt::format("'Write pose': {}.{} axis {} set to {} ({})", movement, pose, joint_name(axis), edit.after,
                    edit.clamped ? fmt::format("clamped by joint_limits, you asked for {}", edit.requested)
                                 : std::string("within limits")));
  }
  return edit_result_json(edit, edit.reloaded);
}

std::expected<Value, CameraLinkError> Station::nudge_to_command(const Value& args) {
  const std::string movement = TRY(arg_string(args, "movement"));
  const std::string pose = TRY(arg_string(args, "pose"));
  // walk is optional; when absent or null it defaults to false.
  const bool walk = TRY(arg_bool(args, "walk")).value_or(false);
  const std::string label = label_of(movement, pose);
  // Walk mode refuses any joint or text given alongside it. It then queues a walk to the row's
  // current counts without writing the file.
  if (walk) {
    for (const char* key : {"joint", "text"}) {
      if (const auto given = args.find(key); given != args.end() && !given->is_null()) {
        return std::unexpected(CameraLinkError::coded(
            fmt::format("walk:true and {} cannot be given together: to write one cell give joint + text (without "
                        "walk), to walk this row directly give only movement/pose/walk",
                        key),
            "invalid_args"));
      }
    }
    std::lock_guard lock(mutex_);
    // The counts come from poses_ rather than the file. A row patched by an earlier edit is
    // therefore found even if that edit's rebuild failed.
    const auto counts = find_row_counts(movement, pose);
    if (!counts) {
      return std::unexpected(CameraLinkError::coded(
          fmt::format("cannot read the counts of cell {}: not guessing a target to drive the arm", label),
          kStationConfigCode));
    }
    const WalkOutcome outcome = queue_walk(label, *counts);
    log(fmt::format("'Edit is sync': directly requesting a walk to {}'s current counts (this cell was **not** "
                    "rewritten)",
                    label));
    return Value{{"walk", walk_request_json(label, outcome.request, outcome.reason)}};
  }
  // Edit mode holds mutex_ across both the cell edit and the walk request, so the walk targets the
  // counts that were just written.
  const std::string joint = TRY(arg_string(args, "joint"));
  const std::uint8_t axis = TRY(parse_joint_axis(joint));
  const std::string text = TRY(arg_text(args));
  std::lock_guard lock(mutex_);
  const PoseCellEdit edit = TRY(edit_pose_cell_locked(movement, pose, axis, text));
  // The outcome stays default-constructed when the edit changed nothing, so no walk is queued in
  // that case.
  WalkOutcome outcome;
  if (edit.changed) {
    if (const auto counts = find_row_counts(movement, pose)) {
      outcome = queue_walk(label, *counts);
    } else {
      outcome = {WalkRequest::refused,
                 "cannot read this cell's counts after the write-back: not guessing a target to drive the arm"};
    }
  }
  Value out = edit_result_json(edit, edit.reloaded);
  out["walk"] = walk_request_json(label, outcome.request, outcome.reason);
  return out;
}

// from takes precedence, and copy_from is tried only when from is absent or empty. The six counts
// are copied from the in-memory config under mutex_. The file write happens after the lock is
// released, and the rebuild takes the lock again.
std::expected<Value, CameraLinkError> Station::add_pose_command(const Value& args) {
  const std::string movement = TRY(arg_string(args, "movement"));
  const std::string pose = TRY(arg_string(args, "pose"));
  std::optional<std::string> from = TRY(arg_opt_string(args, "from"));
  if (!from || from->empty()) from = TRY(arg_opt_string(args, "copy_from"));
  if (!from || from->empty()) {
    return std::unexpected(CameraLinkError::coded(
        "Missing parameter from: the new pose's 6 counts can only be copied from **another existing cell**; this "
        "station will not guess a count for you",
        "missing_arg"));
  }
  JointCounts counts{};
  {
    std::lock_guard lock(mutex_);
    // The activity check and the copy of the counts happen under the same lock, so the counts are
    // taken only while nobody holds the arm.
    if (activity() != StationActivity::Nobody) return std::unexpected(arm_busy_error(*shared_, "add pose"));
    const MovementGroup* group = find_movement(inner_.config.movements, movement);
    if (!group) {
      const std::string where = inner_.config.path ? inner_.config.path->string() : std::string("<memory>");
      return std::unexpected(config_error_reply(config_failure(config_error::MovementNotFound{movement, where})));
    }
    const auto source = group->poses.find(*from);
    if (source == group->poses.end()) {
      return std::unexpected(config_error_reply(config_failure(config_error::PoseWithoutCounts{movement, *from})));
    }
    counts = source->second;
  }
  const std::filesystem::path path = TRY(require_file_config());
  if (auto added = add_pose_key(path, movement, pose, counts); !added) {
    return std::unexpected(config_error_reply(added.error()));
  }
  const bool reloaded = rebuild_pose_table();
  // The reply and the log show the copied counts, not values read back from the rebuilt table.
  const AxisCounts joints = axis_counts(counts);
  log(fmt::format("'Add pose': {}.{} copied {} from {}", movement, pose, format_joint_readout(joints), *from));
  return Value{{"label", label_of(movement, pose)}, {"movement", movement},         {"pose", pose},
               {"from", *from},                     {"joints", json_counts_array(joints)}, {"cells", json_count_texts(counts_to_texts(joints))},
               {"reloaded", reloaded}};
}

}  // namespace station
