/*
 * Keeps at most one live session in a slot and runs the steps that start, look up and stop it. A
 * start stops whatever session runs, spawns a named acquisition thread that owns the pipeline, and
 * then installs the new session; if the slot cannot be locked at that point, the new worker is
 * stopped again. Readers find the session by id through current_live_session, which copies the
 * shared pointer under the slot's lock, so that lock is not held while the session is used. A stop
 * takes the session out, closes its recording queue, raises the stop flag and joins the thread
 * outside every lock. Any Guarded lock that fails becomes the same StateLock error.
 */
#include "app/live_session/live_session.h"

#include "app/live_session/acquisition_worker.h"
#include "app/sdk/sdk_calls.h"
#include "base/thread.h"

namespace live {
namespace {

constexpr const char* kThreadName = "kvz-strict-frameset";

// One error for every failed lock in this file, so a caller cannot tell which guard failed.
LiveSessionError state_lock() { return shell::live_error::StateLock{}; }

}  // namespace

// Deleter of PipelineHandle: dropping the handle destroys the pipeline through the SDK call table.
void PipelineDestroy::operator()(kvz_pipeline* pipeline) const { camera_sdk::sdk_calls().pipeline_destroy(pipeline); }

// Holding the returned guard serialises every start and stop that also takes it; a failed lock
// becomes StateLock, not a wait.
std::expected<LifecycleGuard, LiveSessionError> lock_session_lifecycle(LiveSessionSlot& slot) {
  auto guard = slot.lifecycle.lock();
  if (!guard) return std::unexpected(state_lock());
  return std::move(*guard);
}

std::expected<std::optional<LifecycleGuard>, LiveSessionError> lock_session_lifecycle_until(
    LiveSessionSlot& slot, std::chrono::steady_clock::time_point deadline) {
  auto guard = slot.lifecycle.lock_until(deadline);
  if (!guard) return std::unexpected(state_lock());
  return std::move(*guard);
}

// An empty slot gives NotActive, and a different installed id gives Replaced; for example, asking
// for the text of id 3 while session 4 is installed.
std::expected<std::shared_ptr<LiveSession>, LiveSessionError> current_live_session(LiveSessionSlot& slot,
                                                                                   std::string_view session_id) {
  std::shared_ptr<LiveSession> session;
  {
    auto current = slot.current.lock();
    if (!current) return std::unexpected(state_lock());
    if (!**current) return std::unexpected(shell::live_error::NotActive{});
    session = **current;
  }
  // The id is compared after the slot lock is released, on the copied pointer, so the session
  // stays alive for the caller even if a stop swaps it out next.
  if (id_text(session->session_id) != session_id) return std::unexpected(shell::live_error::Replaced{});
  return session;
}

std::expected<std::optional<FrameSetCopy>, LiveSessionError> current_frame_set(LiveSessionSlot& slot,
                                                                               std::string_view session_id) {
  auto session = current_live_session(slot, session_id);
  if (!session) return std::unexpected(session.error());
  auto newest = (*session)->shared->newest_frame_set.lock();
  if (!newest) return std::unexpected(state_lock());
  // No frame set yet is a success holding an empty optional, not an error.
  if (!(*newest)->has_value()) return std::optional<FrameSetCopy>();
  // The members are cloned while the newest_frame_set lock is held, so the copy and its id come
  // from the same frame set.
  return std::optional(FrameSetCopy{clone_frame_set_members((**newest)->members), (**newest)->frame_set_id});
}

std::expected<void, LiveSessionError> stop_live_session_worker(LiveSession& session) {
  if (auto consumer = session.shared->recording_consumer.lock()) {
    // Closing the queue first ends recording before the worker stops; the exchange leaves the
    // consumer empty, so a second stop finds nothing to close.
    if (auto queue = std::exchange(**consumer, nullptr)) queue->closed.store(true, std::memory_order_release);
  }
  session.shared->stop.store(true, std::memory_order_release);
  std::optional<AcquisitionThread> thread;
  {
    auto handle = session.acquisition_thread.lock();
    if (!handle) return std::unexpected(state_lock());
    // Only the first of concurrent stops takes the thread out; the others find nothing and return
    // at once without waiting.
    thread = std::exchange(**handle, std::nullopt);
  }
  // Joined outside the handle's lock: the join waits for a whole cycle.
  if (!thread) return {};
  if (thread->thread.joinable()) thread->thread.join();
  // Set by the catch in spawn_live_session, and read only after the join, once the body has ended.
  if (thread->aborted && thread->aborted->load()) {
    return std::unexpected(shell::live_error::WorkerFailed{"acquisition thread panicked"});
  }
  return {};
}

std::expected<void, LiveSessionError> stop_current_live_session(LiveSessionSlot& slot) {
  std::shared_ptr<LiveSession> session;
  {
    auto current = slot.current.lock();
    if (!current) return std::unexpected(state_lock());
    // The slot is emptied before the join, so new readers get NotActive while the thread winds
    // down.
    session = std::exchange(**current, nullptr);
  }
  if (!session) return {};
  return stop_live_session_worker(*session);
}

std::expected<std::string, LiveSessionError> spawn_live_session(LiveSessionSlot& slot, SessionParts parts,
                                                                PipelineHandle pipeline,
                                                                std::uint32_t primary_stream_id) {
  using shell::live_error::InvalidSelection;
  if (primary_stream_id != kDepthStream && primary_stream_id != kPseudoColorStream) {
    return std::unexpected(InvalidSelection{"primary must be Depth or Pseudo Color"});
  }
  // Any two equal indices are rejected; for example, primary 2, left 5, right 2 fails on the third
  // test.
  if (parts.left_profile_index == parts.right_profile_index ||
      parts.primary_profile_index == parts.left_profile_index ||
      parts.primary_profile_index == parts.right_profile_index) {
    return std::unexpected(InvalidSelection{"profile indices must be distinct"});
  }
  if (auto stopped = stop_current_live_session(slot); !stopped) return std::unexpected(stopped.error());

  // fetch_add returns the old value, so ids start at 1, and a start that fails later has still
  // used up its id.
  const std::uint64_t session_id = slot.next_session_id.fetch_add(1);
  auto shared = std::make_shared<SessionShared>();
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  // The body owns its start parameters; if the thread never starts, the
  // function object (and with it the pipeline) is released by spawn_named.
  auto start = std::make_shared<WorkerStart>(WorkerStart{std::move(pipeline), primary_stream_id, shared});
  // The stop_token is not used: the worker ends through shared->stop. The catch marks the abort
  // before rethrowing, so a later stop can report it.
  auto thread = base::spawn_named(kThreadName, [start, aborted](std::stop_token) {
    try {
      live_session_worker(std::move(*start));
    } catch (...) {
      aborted->store(true);
      throw;
    }
  });
  if (!thread) return std::unexpected(shell::live_error::WorkerFailed{base::os_error_text(thread.error().code)});

  auto session = std::make_shared<LiveSession>();
  session->serial = std::move(parts.serial);
  session->shared = shared;
  session->session_id = session_id;
  session->depth_intrinsics = parts.depth_intrinsics;
  if (auto handle = session->acquisition_thread.lock()) {
    **handle = AcquisitionThread(std::move(*thread), aborted);
  }

  // Test hook: lets a test poison the slot between spawning and installing.
  if (slot.before_install_for_test) slot.before_install_for_test();
  {
    auto current = slot.current.lock();
    if (current) {
      **current = session;
      return id_text(session_id);
    }
  }
  // The slot is poisoned: the new worker is stopped here, or it would hold
  // the camera until the process ends.
  (void)stop_live_session_worker(*session);
  return std::unexpected(state_lock());
}

// No thread, pipeline or intrinsics are set up. If the slot lock fails, the session is returned
// but not installed.
std::shared_ptr<LiveSession> install_test_session(LiveSessionSlot& slot, std::uint64_t session_id,
                                                  std::string serial) {
  auto session = std::make_shared<LiveSession>();
  session->serial = std::move(serial);
  session->shared = std::make_shared<SessionShared>();
  session->session_id = session_id;
  if (auto current = slot.current.lock()) **current = session;
  return session;
}

}  // namespace live
