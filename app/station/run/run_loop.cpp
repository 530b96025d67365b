// The body of a calibration run: preparation, the pose loop with one stereo
// capture per pose, and the end of the run.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <system_error>

#include "app/station/auto_calib/poses_file.h"
#include "app/station/auto_calib/positioning.h"
#include "app/station/run/capture.h"
#include "app/station/run/compute.h"
#include "app/station/run/manifest.h"
#include "app/station/run/run.h"
#include "app/station/run/run_steps.h"
#include "app/station/source/run_plan.h"
#include "base/os_error.h"

namespace station {
namespace {

namespace fs = std::filesystem;

// Returned when the run's weak reference to the station can no longer be locked.
constexpr std::string_view kStationGone =
    "the adapter is gone: the calibration run cannot continue (station replaced or closed)";

// Formats the clock's wall time in local time as year-month-day-hhmmss, which fits the 32-byte
// buffer. If the conversion fails, an all-zero stamp of the same shape is used.
std::string local_stamp(const StationClock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return "0000-00-00-000000";
  char text[32];
  const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &local);
  return std::string(text, size);
}

}  // namespace

// mkdir fails with EEXIST when the name is taken, so two runs never share a directory. Any other
// errno ends the attempt with that error.
std::expected<fs::path, std::string> make_run_directory(const fs::path& root, const StationClock& clock) {
  const std::string stamp = local_stamp(clock);
  auto try_make = [&](const std::string& name) -> std::expected<bool, std::string> {
    const fs::path path = root / name;
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    if (errno == EEXIST) return false;
    return std::unexpected(
        fmt::format("failed to create the run directory {}: {}", path.string(), base::os_error_text(errno)));
  };
  auto made = try_make(stamp);
  if (!made) return std::unexpected(std::move(made.error()));
  if (*made) return root / stamp;
  // Tries the stamp, then stamp-2 up to stamp-10000, stopping at the first free name.
  for (int n = 2; n <= 10000; ++n) {
    const std::string name = fmt::format("{}-{}", stamp, n);
    made = try_make(name);
    if (!made) return std::unexpected(std::move(made.error()));
    if (*made) return root / name;
  }
  // After all numbered names, the wall time in nanoseconds becomes the suffix as a last attempt.
  const std::string name = fmt::format(
      "{}-{}", stamp, std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count());
  made = try_make(name);
  if (!made) return std::unexpected(std::move(made.error()));
  if (*made) return root / name;
  // Reached only if that name exists as well, so the error reports EEXIST.
  return std::unexpected(fmt::format("failed to create the run directory {}: {}", (root / name).string(),
                                     base::os_error_text(EEXIST)));
}

namespace {

// Each count is cast to 16 bits for the manifest record.
std::vector<std::uint16_t> count_list(const AxisCounts& counts) {
  std::vector<std::uint16_t> out;
  for (const auto count : counts) out.push_back(static_cast<std::uint16_t>(count));
  return out;
}

// Converts axis identifiers of any integral type to uint64 for the JSON record.
template <class T>
std::vector<std::uint64_t> axis_list(const std::vector<T>& axes) {
  std::vector<std::uint64_t> out;
  for (const auto axis : axes) out.push_back(static_cast<std::uint64_t>(axis));
  return out;
}

// `records` has one entry per pose that ended, captured or failed, while `corners` has one per
// captured pair only. The size of `corners` is therefore the count of pairs.
struct Collected {
  std::vector<RunPoseRecord> records;
  std::vector<calib::PoseCorners> corners;
};

// Empty: the loop ran to its end or saw a stop (`stopped`); else the
// run-level failure's outcome.
struct LoopEnd {
  // Set for move or positioning errors, which end the whole run; a capture failure only marks its
  // pose.
  std::optional<RunOutcome> failed;
  bool stopped = false;
};

// The walk of a manual pose to its planned counts. None: a stop.
std::expected<std::optional<WalkReport>, std::string> walk_planned(RunJob& job, const PlannedPose& planned,
                                                                   const std::string& label) {
  auto station = job.station.lock();
  if (!station) return std::unexpected(std::string(kStationGone));
  auto sent = station->send_calibration_pose(label, planned.counts, job.plan.walk_settings, job.plan.move_speed,
                                             *job.handles.cancel_requested);
  if (!sent) return std::unexpected(fmt::format("pose {}: the joint move was not sent: {}", label, sent.error().text()));
  return std::move(*sent);
}

// `positions`: the automatic run's positions state, none in a manual run.
LoopEnd pose_loop(RunJob& job, const fs::path& run_dir, ChessboardPattern pattern, AutoPositionState* positions,
                  Collected& out) {
  const RunPlan& plan = job.plan;
  Locked<RunStatus>& status = *job.handles.status;
  const std::atomic<bool>& cancel = *job.handles.cancel_requested;
  const std::size_t total = plan.poses.size();
  // Shared across all poses so that each base name is claimed once per run and no pose overwrites
  // another's images.
  std::set<std::string> image_names;
  for (const PlannedPose& planned : plan.poses) {
    // Cancellation is checked before each pose starts to move.
    if (cancel.load()) return {.stopped = true};
    const std::string label = planned_pose_label(planned);
    // The prefix reads like "Pose 3/12 - <label>" and starts every status message for this pose.
    const std::string prefix = fmt::format("Pose {}/{} - {}", planned.index, total, label);
    status.update([&](RunStatus& s) {
      s.phase = 1;
      s.index = planned.index;
      s.label = label;
      s.movement = planned.movement;
      s.pose = planned.pose;
      s.pose_states[label] = "Moving";
      s.message = prefix;
    });

    // Test hook, run before any move is sent.
    if (job.hooks.before_pose_send) job.hooks.before_pose_send();
    WalkReport report;
    JointCounts placed_counts = planned.counts;
    // In automatic mode, positioning decides the counts; in manual mode, the planned counts are
    // sent as they are.
    if (positions != nullptr) {
      const AutoRun run{.handles = &job.handles,
                        .station = job.station,
                        .plan = &plan,
                        .camera = job.camera.get(),
                        .clock = job.clock.get(),
                        .pattern = pattern};
      auto placed = position_auto_pose(run, *positions, planned);
      if (!placed) {
        // A failed pose record is stored before the run fails, so the record is kept for the
        // caller's use.
        out.records.push_back(failed_pose_record(planned, label, placed.error()));
        return {.failed = fail_run(status, std::move(placed.error()))};
      }
      // An empty result means a stop was requested during positioning.
      if (!*placed) return {.stopped = true};
      report = std::move((*placed)->report);
      placed_counts = (*placed)->counts;
    } else {
      auto sent = walk_planned(job, planned, label);
      if (!sent) {
        out.records.push_back(failed_pose_record(planned, label, sent.error()));
        return {.failed = fail_run(status, std::move(sent.error()))};
      }
      if (!*sent) return {.stopped = true};
      report = std::move(**sent);
    }
    // Clamping is reported but does not stop the pose; the capture goes ahead at the clamped
    // counts.
    if (!report.clamped_axes.empty()) {
      set_run_message(status, fmt::format("{}: axes [{}] clamped to [{}]", prefix, fmt::join(report.clamped_axes, ", "),
                                          fmt::join(report.sent, ", ")));
    }

    status.update([](RunStatus& s) { s.phase = 2; });
    // The wait is the walk's estimate plus the plan's settle time; for example, 1200 ms plus a 500
    // ms settle gives 1.7 s.
    const auto travel = std::chrono::milliseconds(report.estimated_ms) + plan.settle;
    // The wait returns false when a cancel arrives, and the run stops without capturing.
    if (!wait_unless_stopped(cancel, *job.clock, travel)) return {.stopped = true};

    status.update([](RunStatus& s) { s.phase = 3; });
    const CaptureRequest request{.camera = job.camera.get(),
                                 .clock = job.clock.get(),
                                 .cancel_requested = &cancel,
                                 .status = &status,
                                 .run_dir = run_dir,
                                 .base_name = claim_image_base_name(image_names, planned.movement, planned.pose),
                                 .message_prefix = prefix,
                                 .pattern = pattern,
                                 .min_pitch_px = plan.min_pitch_px,
                                 .retry_scales = plan.retry_scales};
    CaptureResult result = capture_pose(request);
    if (std::holds_alternative<capture_result::Stopped>(result)) return {.stopped = true};
    // A capture failure marks only this pose and moves on to the next, unlike a failed move, which
    // ends the run.
    if (auto* failed = std::get_if<capture_result::Failed>(&result)) {
      status.update([&](RunStatus& s) {
        ++s.failed;
        s.pose_states[label] = fmt::format("Failed: {}", failed->reason);
      });
      out.records.push_back(failed_pose_record(planned, label, failed->reason));
      continue;
    }
    auto& captured = std::get<capture_result::Captured>(result);
    // The automatic counts are remembered only after a successful capture, so only positions that
    // gave a usable pair are stored.
    if (positions != nullptr) remember_pose_counts(*positions, planned.movement, planned.pose, placed_counts);
    status.update([&](RunStatus& s) {
      ++s.captured;
      s.pose_states[label] = fmt::format("Captured ({}x{})", captured.left.size(), captured.right.size());
    });
    // Built before the corners are moved out, while the captured paths are still in place; only
    // file names are stored, relative to the run directory.
    out.records.push_back(RunPoseRecord{.label = label,
                                        .movement = planned.movement,
                                        .pose = planned.pose,
                                        .requested = count_list(report.requested),
                                        .applied = count_list(report.sent),
                                        .clamped = axis_list(report.clamped_axes),
                                        .unreachable = axis_list(report.unreachable_axes),
                                        .reason = {},
                                        .left = captured.left_path.filename().string(),
                                        .right = captured.right_path.filename().string(),
                                        .status = "captured",
                                        .index = planned.index,
                                        .estimated_move_ms = report.estimated_ms});
    out.corners.push_back(calib::PoseCorners{.label = label,
                                             .left = std::move(captured.left),
                                             .right = std::move(captured.right),
                                             .width = captured.width,
                                             .height = captured.height});
  }
  // Catches a cancel raised after the last pose's capture, so a late stop still counts as a stop.
  return {.stopped = cancel.load()};
}

// Writes the manifest; on failure the message gets the note, and the note is
// returned so the outcome's own text carries it too (the wrap-up replaces the
// message with that text, and a failed write must not go unseen).
std::string write_manifest_or_note(RunJob& job, const fs::path& run_dir, const Collected& collected,
                                   std::string_view status, const std::string& line) {
  auto written = write_run_manifest(run_dir, job.plan, collected.records, status, line, *job.clock);
  if (written) return {};
  std::string note = fmt::format("(writing the run manifest failed: {})", written.error());
  // Appends the note to whatever message is current, so the earlier message stays.
  job.handles.status->update([&](RunStatus& s) { s.message = fmt::format("{} {}", s.message, note); });
  return note;
}

// An empty note leaves the text unchanged; otherwise the note follows after one space.
std::string with_note(std::string text, const std::string& note) {
  return note.empty() ? text : fmt::format("{} {}", text, note);
}

}  // namespace

RunOutcome run_station_calibration(RunJob& job) {
  const RunPlan& plan = job.plan;
  Locked<RunStatus>& status = *job.handles.status;
  // Checks run in order: poses, pattern, camera, run root, run directory. Each check fails the run
  // before any directory of its own is made.
  if (plan.poses.empty()) {
    return fail_run(status, "the run pose table is empty: there is not a single runnable pose (calibration not "
                            "started)");
  }
  auto pattern = parse_calibration_pattern(plan.calibration_pattern);
  if (!pattern) return fail_run(status, std::move(pattern.error()));
  if (!job.camera) {
    return fail_run(status, "no camera link: a calibration run needs the left and right images to capture chessboard "
                            "pictures (the camera is optional in general, but not for calibration)");
  }
  const fs::path root = job.handles.run_root;
  std::error_code error;
  fs::create_directories(root, error);
  if (error) return fail_run(status, fmt::format("failed to create the run root {}: {}", root.string(), error.message()));
  auto run_dir = make_run_directory(root, *job.clock);
  if (!run_dir) return fail_run(status, std::move(run_dir.error()));
  // The directory is published in the status before any pose moves.
  status.update([&](RunStatus& s) { s.run_dir = run_dir->string(); });
  std::optional<AutoPositionState> positions;
  if (plan.auto_mode) {
    // A load message is shown, but the loaded state is used in either case.
    LoadedPositions loaded = load_auto_positions(auto_poses_path(root), plan.calibration_pattern);
    if (loaded.message) set_run_message(status, std::move(*loaded.message));
    positions = std::move(loaded.state);
  }

  Collected collected;
  // The positions state is passed by pointer only in automatic mode; a null pointer selects the
  // manual walk.
  LoopEnd end = pose_loop(job, *run_dir, *pattern, positions ? &*positions : nullptr, collected);
  if (end.failed) return std::move(*end.failed);
  if (end.stopped) {
    // A stopped run still writes a "cancelled" manifest covering the poses done so far.
    return run_outcome::Stopped{.note = write_manifest_or_note(job, *run_dir, collected, "cancelled",
                                                               "Stopped by the operator")};
  }
  const std::uint64_t captured = collected.corners.size();
  // Fewer captured pairs than min_pairs ends the run at phase 7 without a compute step; the images
  // and manifest stay on disk.
  if (captured < plan.min_pairs) {
    const std::string text = fmt::format(
        "only {} usable calibration poses, fewer than [calibration].min_pairs = {}: this run produces no calibration "
        "package(the captured images and manifest are kept in {} so they can be inspected manually and the run "
        "repeated)",
        captured, plan.min_pairs, run_dir->string());
    status.update([&](RunStatus& s) {
      s.phase = 7;
      s.pairs = captured;
      s.message = text;
    });
    return run_outcome::Failed{with_note(text, write_manifest_or_note(job, *run_dir, collected, "insufficient_pairs", text))};
  }

  {
    // The station is held only inside this block, so the computation runs without holding a
    // reference to the station.
    auto station = job.station.lock();
    if (!station) return fail_run(status, "the adapter is gone: the calibration run cannot enter the computation");
    // The compute stage must be claimed from the station before phase 4 begins; a refusal fails
    // the run.
    if (auto claimed = station->claim_compute_stage(); !claimed) {
      return fail_run(status, fmt::format("failed to enter calibration computation: {}", claimed.error().text()));
    }
  }
  status.update([&](RunStatus& s) {
    s.phase = 4;
    s.pairs = captured;
    s.message = fmt::format("capture complete ({} pairs), computing calibration parameters...", captured);
  });
  const ComputeRequest request{.status = &status,
                               .clock = job.clock.get(),
                               .plan = &plan,
                               .run_dir = *run_dir,
                               .cols = pattern->cols,
                               .rows = pattern->rows,
                               .backend = job.hooks.backend};
  // On failure this call writes its own manifest, which is why the manifest below is written only
  // for Completed outcomes.
  RunOutcome outcome = compute_run_calibration(request, collected.corners, collected.records);
  if (auto* done = std::get_if<run_outcome::Completed>(&outcome)) {
    std::optional<std::string> positions_note;
    // Positions are written back only when the package passed and the run was automatic.
    if (done->ok && positions) {
      if (auto written = write_auto_poses_file(*positions, plan.calibration_pattern, *job.clock); !written) {
        positions_note = fmt::format("(writing auto-calibration positions back failed: {})", written.error());
        status.update([&](RunStatus& s) { s.message = fmt::format("{} {}", s.message, *positions_note); });
      }
    }
    // The manifest status follows the quality gate: "succeeded" or "quality_gate_failed".
    const std::string manifest_note =
        write_manifest_or_note(job, *run_dir, collected, done->ok ? "succeeded" : "quality_gate_failed", done->line);
    // The wrap-up replaces the message with the result's line: the notes
    // travel in the line, or a failed write would go unseen. The result
    // itself (passed, package) stands.
    if (positions_note) done->line = fmt::format("{} {}", done->line, *positions_note);
    // Both notes are appended to the outcome's line, the positions note first, and the result's
    // pass flag and package stay as they are.
    done->line = with_note(std::move(done->line), manifest_note);
  }
  return outcome;
}

}  // namespace station
