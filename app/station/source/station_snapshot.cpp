// Station::snapshot: every piece read under its own lock, one at a time,
// never the station mutex, so the page's poll is answered while a command
// holds the arm.

#include <fmt/format.h>

#include "app/station/poses/walk_queue.h"
#include "app/station/source/station.h"
#include "app/station/source/stub_source.h"
#include "app/station/source/view_commands.h"
#include "app/station/state/torque.h"
#include "app/station/transport/sysfs_attr.h"

namespace station {
namespace {

// Shared by state codes 1 and 2, so both calibrating states show the same message.
constexpr std::string_view kCalibratingMessage =
    "Calibrating: the arm is owned by this run; the compute/capture phases are not wired yet, and 'Stop' returns to "
    "the safe pose and hands ownership back";

// Turns the raw state code into the page's message line. Code 0 is empty when the config has no
// problems and otherwise quotes only the first problem. Code 4 names the remaining time when the
// manual window has it; for example, seconds_left 12 gives "... torque is released, 12 seconds
// left before it retracts ...".
std::string state_message(std::uint8_t code, const std::vector<std::string>& problems, const ManualWindow& manual) {
  switch (code) {
    case 0:
      if (problems.empty()) return {};
      return fmt::format("Config not ready: {} (clicking 'Start calibration' will be refused; teach the missing "
                         "coordinates into the config first)",
                         problems.front());
    case 1:
    case 2: return std::string(kCalibratingMessage);
    case 3: return "Teaching: the arm is owned by teaching, so readouts and walks are paused";
    case 4:
      if (manual.seconds_left) {
        return fmt::format("Manual teaching: torque is released, {} seconds left before it retracts automatically and "
                           "parks; please hold the arm",
                           *manual.seconds_left);
      }
      return "Manual teaching: torque is released, please hold the arm (the window retracts automatically and parks "
             "when it expires)";
    // Every code other than 0 to 4 lands here, so an unknown code still produces a message.
    default: return "Error: see the last reason in the log (the arm will not keep moving by itself)";
  }
}

// Fallback reason for a pane. The text is the same for all three panes except the display name,
// and apply_camera_status overwrites it when a camera link is held.
std::string pane_reason(StationPane pane) {
  return fmt::format("{} pane unavailable: this station source only wires the state machine (the arm) and has no "
                     "camera link --camera and depth reads are not part of this source",
                     pane_display_name(pane));
}

}  // namespace

// Each piece of state is copied out inside its own scope, one after another: the manual window,
// the shared fields, the pose table under a shared lock, the deploy status, and then the run
// status and result. No two of these scopes nest, and everything after them is built from the
// local copies.
StationSnapshot Station::snapshot() {
  StationSnapshot out;
  const ManualWindow manual = manual_window();

  std::uint8_t state_code = 0;
  StationActivity owner = StationActivity::Nobody;
  std::vector<std::string> log_lines;
  {
    std::lock_guard lock(shared_->mutex);
    const StationSharedFields& f = shared_->fields;
    state_code = f.state_code;
    owner = station_activity(f);
    // Reserves the shared log's size plus StationLog::kLimit plus 8 before the copy; the appends
    // below can still grow past that and reallocate.
    log_lines.reserve(f.log.lines().size() + StationLog::kLimit + 8);
    log_lines.assign(f.log.lines().begin(), f.log.lines().end());
    // The walk queue is reported as extra log lines after the shared log: in flight first, then
    // waiting, then the note, each only when set.
    if (f.walk_in_flight) log_lines.push_back(fmt::format("walk queue: in flight {}", queued_walk_text(*f.walk_in_flight)));
    if (f.walk_waiting) log_lines.push_back(fmt::format("walk queue: waiting {}", queued_walk_text(*f.walk_waiting)));
    if (f.walk_note) log_lines.push_back(fmt::format("walk queue: {}", *f.walk_note));
  }
  const bool depth_mode = view_mode_is_depth(view_);

  std::vector<std::string> problems;
  {
    std::shared_lock lock(poses_lock_);
    out.poses.reserve(poses_.rows.size());
    for (const PoseRow& row : poses_.rows) {
      // status and running stay empty here; the last loop fills them once the run status is known.
      SnapshotPoseRow copy{.movement = row.movement, .pose = row.pose, .cells = {}, .status = {}, .running = false};
      for (std::size_t i = 0; i < copy.cells.size(); ++i) copy.cells[i] = static_cast<std::int16_t>(row.counts[i]);
      out.poses.push_back(std::move(copy));
    }
    // Copied out so the log lines, the message and the primary button's enabled flag can use the
    // problems after the lock is released.
    problems = poses_.problems;
    out.speed = {.move_speed = poses_.move_speed,
                 .park_speed = poses_.park_speed,
                 .park_time_ms = poses_.park_time_ms,
                 .exact_speed = poses_.park_speed_equivalent};
  }

  // The final log order is: shared log, walk-queue lines, configuration problems, this station's
  // own log, then the deploy detail lines.
  for (const std::string& problem : problems) log_lines.push_back(fmt::format("configuration problem: {}", problem));
  for (std::string& line : log_.lines()) log_lines.push_back(std::move(line));
  // Splits the deploy detail on newlines and keeps only non-blank lines. For example, "a\n\n  \nb"
  // yields "a" and "b": the empty line and the spaces-only line are dropped.
  const DeployStatusLine deploy = [&] {
    std::lock_guard lock(deploy_status_->mutex);
    std::size_t start = 0;
    const std::string& detail = deploy_status_->detail;
    while (start < detail.size()) {
      // find returns npos for the last segment, and min clamps that to the size. A trailing
      // newline leaves start equal to the size, so the loop ends without adding an empty line.
      const std::size_t end = std::min(detail.find('\n', start), detail.size());
      const std::string_view line(detail.data() + start, end - start);
      if (!trim_unicode_whitespace(line).empty()) log_lines.emplace_back(line);
      start = end + 1;
    }
    return DeployStatusLine{deploy_status_->line, deploy_status_->state};
  }();
  out.log = std::move(log_lines);

  const RunStatus run = run_status();
  const std::optional<RunResult> result = last_run_result();

  const StationState state{state_code};
  out.state = state.state();
  out.state_label = state.label();
  out.message = state_message(state_code, problems, manual);
  out.manual = manual;

  // During a run the button is a disabled wait. Otherwise it offers continue when a previous
  // result exists, or start when none does, and it is enabled only with no config problems and no
  // activity owning the arm.
  const bool in_progress = run.in_progress();
  if (in_progress) {
    out.primary = {.action = PrimaryAction::wait, .label = "Calibrating", .enabled = false};
  } else {
    const bool enabled = problems.empty() && owner == StationActivity::Nobody;
    out.primary = result ? StationSnapshot::Primary{PrimaryAction::continue_run, "Continue to next unit", enabled}
                         : StationSnapshot::Primary{PrimaryAction::start, "Start calibration", enabled};
  }
  // Falls back to the pose count; for example, 11 rows give "11 poses in total". total below also
  // uses the row count when the run reports 0.
  out.progress = !run.message.empty() ? run.message : fmt::format("{} poses in total", out.poses.size());
  out.label = run.label;
  out.movement = run.movement;
  out.pose = run.pose;
  out.index = run.index;
  out.captured = run.captured;
  out.total = run.total != 0 ? run.total : out.poses.size();
  out.result = result ? StationSnapshot::Result{result->ok, result->line, result->run_dir}
                      : StationSnapshot::Result{false, "None yet (press \"Start calibration\")", run.run_dir};
  out.deploy = {.state = std::string(deploy_state_name(deploy.state)), .line = deploy.line};
  out.device = {.line = "No device detected: probe automatically when the window opens", .readiness = std::nullopt};
  out.readout =
      "(this snapshot read no serial port; to read the current coordinates use 'Read', in unit tests and on real "
      "hardware alike)";
  // All panes start unavailable and the view's pair and depth flags start false;
  // apply_camera_status at the end replaces them when a camera link exists.
  out.panes = {.left = {false, pane_reason(StationPane::Left)},
               .right = {false, pane_reason(StationPane::Right)},
               .depth = {false, pane_reason(StationPane::Depth)}};
  out.view = {.mode = depth_mode, .pair = false, .depth = false};

  // Rows are matched to the run by "movement.pose", for example "near.up". Only the row equal to
  // run.label is marked running, and only while a run is in progress.
  for (SnapshotPoseRow& row : out.poses) {
    const std::string label = fmt::format("{}.{}", row.movement, row.pose);
    row.running = in_progress && label == run.label;
    if (const auto found = run.pose_states.find(label); found != run.pose_states.end()) row.status = found->second;
  }
  // Applied last so live camera status replaces the default panes; view.mode, set above, is not
  // touched by it.
  if (camera_) apply_camera_status(out, *camera_);
  return out;
}

}  // namespace station
