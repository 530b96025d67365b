/*
 * Starts a calibration run on a named thread and ends it in one place. start_calibration_run
 * resets the shared flags and result, sets the preparing status and the running flag, then hands a
 * RunJob to the spawned thread. That thread runs the calibration, turns the outcome into an
 * Ending, publishes status and RunResult, parks the arm at most once through wrap_up_claimed,
 * clears running and may start an automatic upload. If the thread cannot be created, the same
 * publish-and-park path runs on the caller. The job holds the station only weakly, so a station
 * that is gone ends the run without parking or uploading.
 */
#include <fmt/format.h>

#include "app/station/run/run.h"
#include "app/station/run/run_steps.h"
#include "base/thread.h"

namespace station {
namespace {

// The station's clock, or the system's when the station is already gone.
std::shared_ptr<const StationClock> run_clock(const std::weak_ptr<Station>& station) {
  if (auto held = station.lock()) {
    if (auto clock = held->clock()) return clock;
  }
  // The system clock is not owned here, so the deleter does nothing.
  return std::shared_ptr<const StationClock>(&base::system_clock(), [](const StationClock*) {});
}

struct Ending {
  std::string line;
  std::string package_dir;
  bool ok = false;
  bool completed = false;
};

// Stopped and Failed both leave ok and completed false; only a Completed outcome can be ok.
Ending ending_of(const RunOutcome& outcome) {
  if (const auto* done = std::get_if<run_outcome::Completed>(&outcome)) {
    return {.line = done->line, .package_dir = done->package_dir, .ok = done->ok, .completed = true};
  }
  if (const auto* failed = std::get_if<run_outcome::Failed>(&outcome)) return {.line = failed->text};
  const auto& stopped = std::get<run_outcome::Stopped>(outcome);
  // An empty note gives kStoppedLine alone; otherwise the note follows it after one space.
  if (stopped.note.empty()) return {.line = std::string(kStoppedLine)};
  return {.line = fmt::format("{} {}", kStoppedLine, stopped.note)};
}

// Publishes the result and parks the arm once (unless `stop` claimed that);
// true when this run parked it successfully.
bool publish_and_wrap_up(const RunHandles& handles, const std::weak_ptr<Station>& weak, const Ending& ending,
                         const StationClock& clock) {
  // The snapshot comes before the status is rewritten, so the result takes run_dir and the counts
  // from the run's last status.
  const RunStatus status = handles.status->copy();
  const std::uint64_t finished = unix_now_seconds(clock);
  handles.status->update([&](RunStatus& s) {
    s.phase = ending.ok ? 5 : 7;
    s.message = ending.line;
  });
  // The result is set before parking, so a park failure appended below changes only the status
  // message, never result's line.
  handles.result->set(RunResult{.line = ending.line,
                                .run_dir = status.run_dir,
                                .package_dir = ending.package_dir,
                                .total = status.total,
                                .captured = status.captured,
                                .pairs = status.pairs,
                                .finished_unix_s = finished,
                                .ok = ending.ok});
  bool unclaimed = false;
  // Only the first caller to flip the flag from false to true parks the arm; if stop claimed it
  // first, this returns false without touching the station.
  if (!handles.wrap_up_claimed->compare_exchange_strong(unclaimed, true)) return false;
  auto station = weak.lock();
  // A station that is gone cannot be parked, which also counts as not parked.
  if (!station) return false;
  auto finished_run = station->finish_run();
  if (!finished_run) {
    handles.status->update([&](RunStatus& s) {
      s.message = fmt::format("{} (returning to the safe pose failed: {})", s.message, finished_run.error().text());
    });
  }
  return finished_run.has_value();
}

}  // namespace

void run_thread_main(RunJob job) {
  const RunOutcome outcome = run_station_calibration(job);
  const Ending ending = ending_of(outcome);
  const bool parked = publish_and_wrap_up(job.handles, job.station, ending, *job.clock);
  // Running turns false only after the result is set and the wrap-up attempt has ended.
  job.handles.running->store(false);
  // Upload starts only for a completed, ok run whose own wrap-up parked the arm.
  if (ending.completed && ending.ok && job.plan.auto_upload && parked) {
    if (auto station = job.station.lock()) {
      station->log("Automatic upload is on: wrap-up done, starting to upload the calibration package to the board and "
                   "load it");
      auto started = station->upload_calibration(deploy::DeployRequest{});
      if (!started) station->log(fmt::format("automatic upload did not start: {}", started.error().message()));
    }
  }
}

void run_thread_entry(RunJob job) {
  base::set_current_thread_name("station-run");
  run_thread_main(std::move(job));
}

void start_calibration_run(RunControl& control, RunPlan plan, std::shared_ptr<CameraLink> camera, RunHooks hooks) {
  // Both flags are reset before running is set and the thread starts, so a stop or claim left from
  // the previous run cannot end or park this one.
  control.cancel_requested->exchange(false);
  control.wrap_up_claimed->exchange(false);
  control.result->set(std::nullopt);
  control.status->set(RunStatus{.message = fmt::format("Preparing: {} poses in total", plan.poses.size()),
                                .total = plan.poses.size(),
                                .phase = 1});
  control.running->store(true);
  // A weak pointer keeps the run from holding the station alive.
  std::weak_ptr<Station> station = control.station.copy();
  RunJob job{.plan = std::move(plan),
             .station = station,
             .handles = run_handles(control),
             .camera = std::move(camera),
             .clock = run_clock(station),
             .hooks = std::move(hooks)};
  auto spawn = job.hooks.spawn ? job.hooks.spawn
                               : [](std::string name, std::function<void(std::stop_token)> body) {
                                   return base::spawn_named(std::move(name), std::move(body));
                                 };
  // The job is kept here until the thread has it, so a failed start can
  // still end the run on this thread.
  auto shared_job = std::make_shared<RunJob>(std::move(job));
  // The thread moves the job out of shared_job, so after a successful start shared_job is left
  // moved-from and is not read here again.
  auto thread = spawn("station-run", [shared_job](std::stop_token) { run_thread_entry(std::move(*shared_job)); });
  if (!thread) {
    // Never abort with the arm owned: the run ends Failed here, parked.
    const Ending ending{.line = fmt::format("the station-run thread should be creatable: {}", thread.error().text())};
    // This Ending is neither ok nor completed, so status gets phase 7 and the result carries the
    // spawn error text.
    publish_and_wrap_up(shared_job->handles, shared_job->station, ending, *shared_job->clock);
    control.running->store(false);
    return;
  }
  // Replacing the previous handle lets that thread go without joining it.
  if (auto previous = control.take_thread(); previous && previous->joinable()) previous->detach();
  control.thread.set(std::move(*thread));
}

RunStarter calibration_run_starter(RunHooks hooks) {
  // The hooks are captured once and copied into each call, so every run from this starter gets the
  // same hooks.
  return [hooks = std::move(hooks)](RunControl& control, RunPlan plan, std::shared_ptr<CameraLink> camera) {
    start_calibration_run(control, std::move(plan), std::move(camera), hooks);
  };
}

}  // namespace station
