/*
 * Runs the background loop that walks the arm to edited pose cells. Under the shared mutex it
 * waits until a walk sits in the in-flight slot or a stop is requested, then asks walk_blocker
 * whether another activity owns the arm. If one does, every queued walk is dropped with a logged
 * reason. Otherwise it submits a JointMove to the worker outside the lock and records the outcome.
 * After each walk the waiting slot moves up into the in-flight slot and all waiters are notified.
 * start_walk_thread runs this loop on a named thread that shares ownership of the state and the
 * worker.
 */
#include "app/station/arm/walk_thread.h"

#include <fmt/format.h>

#include "app/station/arm/report_text.h"
#include "base/thread.h"

namespace station {

// Blocks until stop_requested is set in the shared fields and never returns otherwise. Callers
// must set that flag and notify `changed` before joining.
void walk_thread_main(StationShared& shared, ArmWorker& worker, const MoveParams& edit_params) {
  for (;;) {
    QueuedWalk walk;
    // Each walk restarts from the parameters given at start. Walk params published in the shared
    // fields since then replace them for this walk only.
    MoveParams params = edit_params;
    bool gave_up = false;
    {
      std::unique_lock lock(shared.mutex);
      auto& f = shared.fields;
      // The predicate guards against spurious wakeups. A stop request is checked first, so it wins
      // over a walk still queued.
      shared.changed.wait(lock, [&] { return f.stop_requested || f.walk_in_flight.has_value(); });
      if (f.stop_requested) return;
      walk = *f.walk_in_flight;
      if (f.walk_params) params = *f.walk_params;

      // The authorisation to walk was given when the cell was edited; if
      // someone else took the arm since, the target is dropped, not delayed.
      const StationActivity owner = walk_blocker(f);
      if (owner != StationActivity::Nobody) {
        for (const QueuedWalk& dropped : take_queued_walks(f)) {
          std::string line = fmt::format(
              "giving up the walk to {}: {}\n  the owner changed during the wait (e.g. calibration started / "
              "teaching started / the manual window opened): it must not start with expired authorization, so this "
              "target was dropped; start it again if needed.",
              dropped.label, busy_reason(owner));
          f.walk_note = line;
          f.log.push(std::move(line));
        }
        f.walk_handoff = false;
        gave_up = true;
      } else {
        // The cap is visible to other readers only while this walk runs and is reset after the
        // reply.
        f.walk_wait_cap = params.wait_cap;
      }
    }
    // Notifies outside the lock. Waiters such as the tests' wait_idle then see both slots already
    // emptied by take_queued_walks.
    if (gave_up) {
      shared.changed.notify_all();
      continue;
    }

    const char* mode = params.mode == MoveMode::sync ? "sync" : "exact";
    params.target = axis_counts(walk.counts);
    // The walk line always tells the latest walk, and says it started while
    // the arm is still on its way.
    const auto note = [&](StationSharedFields& f, std::string line) {
      f.walk_note = line;
      f.log.push(std::move(line));
    };
    {
      std::lock_guard lock(shared.mutex);
      note(shared.fields, fmt::format("edit means sync: joint walk started: {} ({} mode)", walk.label, mode));
    }
    // Submitted without the lock, so other threads can read and change the shared fields while
    // this call blocks until the worker replies.
    ArmResult result = worker.submit(arm_job::JointMove{walk.label, params});

    {
      std::lock_guard lock(shared.mutex);
      auto& f = shared.fields;
      if (!result) {
        note(f, fmt::format("edit means sync: walk failed: {}: {}", walk.label, result.error().text()));
      } else if (const auto* done = std::get_if<arm_reply::Walk>(&*result)) {
        f.log.push_all(walk_report_lines(done->report));
        note(f, fmt::format("edit means sync: joint walk sent: {} (open loop, no position confirmation)", walk.label));
      } else {
        note(f, "the walk job returned no walk report (internal error)");
      }
      f.walk_wait_cap.reset();
      // std::exchange moves the waiting walk up and empties its slot. If a walk moved up, the next
      // pass finds it at once and does not wait on the condition.
      f.walk_in_flight = std::exchange(f.walk_waiting, std::nullopt);
      // Handoff stays set only while a walk is queued. For example, after the second of two queued
      // walks finishes, both slots are empty and handoff is false.
      f.walk_handoff = f.walk_in_flight.has_value();
    }
    shared.changed.notify_all();
  }
}

std::expected<std::jthread, base::OsError> start_walk_thread(std::shared_ptr<StationShared> shared,
                                                             std::shared_ptr<ArmWorker> worker, MoveParams edit_params) {
  // The loop ends through stop_requested in the shared fields, not through the jthread's stop
  // token.
  return base::spawn_named("station-walk", [shared = std::move(shared), worker = std::move(worker),
                                            edit_params](std::stop_token) mutable {
    walk_thread_main(*shared, *worker, edit_params);
    // Its references to the shared state and the worker go with the thread.
    worker.reset();
    shared.reset();
  });
}

}  // namespace station
