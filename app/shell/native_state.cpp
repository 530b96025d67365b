#include "app/shell/native_state.h"

#include <algorithm>
#include <cstdio>
#include <future>

#include "base/thread.h"

namespace shell {

std::shared_ptr<NativeState> make_native_state(SdkApartmentReport report, std::shared_ptr<DeviceChangeEpoch> epoch,
                                               NativeStateParts parts) {
  auto state = std::make_shared<NativeState>();
  {
    auto sdk = state->sdk.lock();
    (*sdk)->context = std::move(report.context);
    (*sdk)->sdk_error = std::move(report.sdk_error);
    (*sdk)->monitor_warning = std::move(report.monitor_warning);
  }
  state->live_session = std::move(parts.live_session);
  state->recording = std::move(parts.recording);
  state->devices = std::move(parts.devices);
  state->device_change_epoch = std::move(epoch);
  return state;
}

std::expected<std::shared_ptr<SdkContext>, CommandError> require_sdk_context(NativeState& state) {
  auto sdk = state.sdk.lock();
  if (!sdk) return std::unexpected(sdk_state_lock_error(sdk.error()));
  if ((*sdk)->context) return (*sdk)->context;
  return std::unexpected(command_error("DEVICE_SDK_INITIALIZATION_FAILED", ErrorSubsystem::device,
                                       (*sdk)->sdk_error.value_or("camera SDK is unavailable")));
}

RecordingFinish look_at_recording_finish(RecordingFinishWatch& watch, bool stopped, const RecordingFileProgress& now_seen,
                                         std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit) {
  if (stopped) return RecordingFinish::done;
  // A write or a flush reports nothing until it returns: being inside one is
  // its progress, and the quiet time after it counts from when it was last
  // seen. Hung storage (a pulled stick, a stalled network share) never
  // returns, so one call counts only so long: a call is the same one while
  // the file has not moved and a call has been under way at every look.
  const bool in_call = now_seen.flushing || now_seen.writing;
  const bool was_in_call = watch.seen.flushing || watch.seen.writing;
  const bool moved = now_seen.moved != watch.seen.moved;
  if (in_call && (moved || !was_in_call)) watch.call_began = now;
  watch.seen = now_seen;
  if (in_call && now - watch.call_began >= longest_counted_call(limit)) return RecordingFinish::held;
  if (moved || in_call) watch.last_moved = now;
  return now - watch.last_moved >= limit ? RecordingFinish::stalled : RecordingFinish::under_way;
}

namespace {

// True once the recording's stop has returned; false when its file stopped
// moving for `limit`, or one write or flush has not returned for
// longest_counted_call(limit). Past `limit` the user is told why the close takes long:
// cutting the finish off would leave the recording under its ".part" name.
bool wait_for_recording_finish(const RecordingOps& recording, const std::future<void>& stopped,
                               std::chrono::milliseconds limit) {
  const auto poll = std::clamp(limit / 10, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
  const auto began = std::chrono::steady_clock::now();
  RecordingFinishWatch watch{recording.recording_file_progress(), began, began};
  bool told = false;
  for (;;) {
    const bool returned = stopped.wait_for(poll) == std::future_status::ready;
    const auto now = std::chrono::steady_clock::now();
    switch (look_at_recording_finish(watch, returned, recording.recording_file_progress(), now, limit)) {
      case RecordingFinish::done:
        return true;
      case RecordingFinish::stalled:
        std::fprintf(stderr, "[shell] the recording's file made no progress for %lld ms: exiting anyway\n",
                     static_cast<long long>(limit.count()));
        return false;
      case RecordingFinish::held:
        std::fprintf(stderr,
                     "[shell] one %s of the recording's file has not returned for %lld ms: exiting anyway, leaving "
                     "the recording under its \".part\" name\n",
                     watch.seen.flushing ? "flush" : "write",
                     static_cast<long long>(longest_counted_call(limit).count()));
        return false;
      case RecordingFinish::under_way:
        break;
    }
    if (!told && now - began >= limit) {
      std::fprintf(stderr, "[shell] waiting for the recording to reach the disk\n");
      told = true;
    }
  }
}

}  // namespace

bool release_native_state(const std::shared_ptr<NativeState>& state, std::chrono::milliseconds limit) {
  auto recording_stopped = std::make_shared<std::promise<void>>();
  auto stopped = recording_stopped->get_future();
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  auto thread = base::spawn_named("native-release", [state, recording_stopped, done, limit](std::stop_token) {
    // Never behind the lifecycle lock: a device refresh holds it across the
    // USB enumeration of every camera, a session start across its SDK work,
    // and the recording's file must be finished whatever they take. A start
    // that comes after the mark refuses; one that came before is stopped here.
    state->recording->refuse_new_recordings();
    (void)state->recording->stop_any_recording();
    recording_stopped->set_value();
    // The rest needs the session lifecycle lock; waiting for it past this
    // leaves the last quarter of the limit for the session's stop and the SDK.
    const auto lifecycle_deadline = std::chrono::steady_clock::now() + limit * 3 / 4;
    // Under the lock, no session start runs across the stop. A poisoned lock
    // does not hold the release back.
    auto lifecycle = state->live_session->lock_session_lifecycle_until(lifecycle_deadline);
    if (lifecycle && *lifecycle == nullptr) {
      std::fprintf(stderr, "[shell] the session lifecycle stayed busy: the live session and the SDK are left to the "
                           "process's end\n");
      done->set_value(false);
      return;
    }
    state->live_session->stop_current_session();
    if (auto sdk = state->sdk.lock()) (*sdk)->context.reset();
    done->set_value(true);
  });
  if (!thread) {
    std::fprintf(stderr, "[shell] cannot start the release thread (%s): exiting without it\n",
                 thread.error().text().c_str());
    return false;
  }
  if (!wait_for_recording_finish(*state->recording, stopped, limit)) {
    thread->detach();
    return false;
  }
  if (finished.wait_for(limit) == std::future_status::ready) {
    thread->join();
    return finished.get();
  }
  std::fprintf(stderr, "[shell] release did not finish within %lld ms: exiting anyway\n",
               static_cast<long long>(limit.count()));
  thread->detach();
  return false;
}

}  // namespace shell
