#include "app/shell/native_state.h"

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

bool release_native_state(const std::shared_ptr<NativeState>& state, std::chrono::milliseconds limit) {
  // The rest needs the session lifecycle lock; waiting for it past this
  // leaves the last quarter of the limit for the session's stop and the SDK.
  const auto lifecycle_deadline = std::chrono::steady_clock::now() + limit * 3 / 4;
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  auto thread = base::spawn_named("native-release", [state, done, lifecycle_deadline](std::stop_token) {
    // Never behind the lifecycle lock: a device refresh holds it across the
    // USB enumeration of every camera, a session start across its SDK work,
    // and the recording's file must be finished whatever they take. A start
    // that comes after the mark refuses; one that came before is stopped here.
    state->recording->refuse_new_recordings();
    (void)state->recording->stop_any_recording();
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
