#pragma once
// The process-wide application state that every camera command receives.
// Created once at start-up from the SDK apartment's report and owned by the
// state registry for the rest of the process; each field has its own lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/accuracy_probe.h"
#include "app/shell/command_error.h"
#include "app/shell/device_ops.h"
#include "app/shell/diagnostics_log.h"
#include "app/shell/live_frame_ops.h"
#include "base/guarded.h"
#include "base/json.h"

namespace base {
class Executor;
}  // namespace base

namespace shell {

// Advanced by one on each device-changed callback of the SDK.
using DeviceChangeEpoch = std::atomic<std::uint64_t>;

// The owner of the SDK context; the camera side derives from it. Releasing
// the last reference releases the context.
class SdkContext {
 public:
  virtual ~SdkContext() = default;
};

// The one message of the SDK apartment thread to start-up.
struct SdkApartmentReport {
  std::optional<std::string> sdk_error;
  std::shared_ptr<SdkContext> context;
  std::optional<std::string> monitor_warning;
};

struct SdkState {
  std::shared_ptr<SdkContext> context;
  std::optional<std::string> sdk_error;
  std::optional<std::string> monitor_warning;
};

// The argument of start_recording, as the command reads it.
struct StartRecordingRequest {
  std::string session_id;
  std::string serial;
  std::optional<std::string> destination;  // none: the default file in Downloads
};

struct NativeState;

// How far the recording's file has got, as the release at window close
// watches the recording's finish.
struct RecordingFileProgress {
  std::uint64_t moved = 0;  // grows while bytes and flushes reach the file
  bool flushing = false;    // a flush to the storage device is under way
  bool writing = false;     // a write to the file is under way
  bool operator==(const RecordingFileProgress&) const = default;
};

// snapshot_live_frame_set's argument, as the command reads it.
struct SnapshotLiveFrameSetRequest {
  std::string session_id;
  std::optional<std::string> frame_set_id;  // none: the newest frame set
  std::optional<std::string> destination;   // none: the default capture folder
};

// The recording slot as the shell uses it; the capture side (app/capture,
// with the accuracy probe of app/accuracy) implements it and owns the bodies.
class RecordingOps {
 public:
  virtual ~RecordingOps() = default;
  // Stops the active recording so its file is finalized: its final status
  // object, none when no recording was active, or the recording's error
  // (the device refresh rejects with it, the release at exit ignores it).
  virtual std::expected<std::optional<base::json::Ordered>, CommandError> stop_any_recording() = 0;
  // At window close, before its stop_any_recording: every recording start
  // from now on is refused. The mark is read under the recording slot's
  // lock, so a start either is in the slot for that stop or refuses.
  virtual void refuse_new_recordings() = 0;
  // Of the running or stopping recording, from any thread, without a lock:
  // the release at window close waits for the stop while this moves.
  virtual RecordingFileProgress recording_file_progress() const = 0;
  // Stops the recording of this session for a caller that already holds the
  // session lifecycle lock (the session start and stop): the final status
  // object, null, or the rejection.
  virtual std::expected<base::json::Ordered, CommandError> stop_session_recording(std::string_view session_id) = 0;
  // stop_recording: takes the lifecycle lock, then stops as above. Without
  // a lifecycle of its own, the stop above.
  virtual std::expected<base::json::Ordered, CommandError> stop_recording(std::string_view session_id) {
    return stop_session_recording(session_id);
  }
  // get_recording_status: the status object, null, or the rejection.
  virtual std::expected<base::json::Ordered, CommandError> recording_status(std::string_view session_id) = 0;
  // start_recording: the new recording's status object or the rejection.
  // Blocking; the calibration snapshot runs as a task of `runtime`'s
  // blocking pool.
  virtual std::expected<base::json::Ordered, CommandError> start_recording(base::Executor& runtime,
                                                                          const StartRecordingRequest& request) = 0;
  // snapshot_live_frame_set, on a worker of the blocking pool: the
  // SnapshotResult object or the rejection.
  virtual std::expected<base::json::Ordered, CommandError> snapshot_live_frame_set(
      const std::shared_ptr<NativeState>& state, const SnapshotLiveFrameSetRequest& request) = 0;
  // run_accuracy_probe on a blocking-pool worker: the report, or the failure
  // text its envelope carries.
  virtual std::expected<base::json::Value, std::string> run_accuracy_probe(
      const std::shared_ptr<NativeState>& state, const AccuracyProbeRequest& request,
      const std::optional<std::filesystem::path>& station_config_path) = 0;
};

struct NativeState {
  base::Guarded<SdkState> sdk;
  std::shared_ptr<LiveFrameOps> live_session;
  std::shared_ptr<RecordingOps> recording;
  std::shared_ptr<DeviceOps> devices;
  std::shared_ptr<DeviceChangeEpoch> device_change_epoch;
  std::atomic<std::uint64_t> last_reported_epoch{0};
  DiagnosticsLog diagnostics;
};

struct NativeStateParts {
  std::shared_ptr<LiveFrameOps> live_session;
  std::shared_ptr<RecordingOps> recording;
  std::shared_ptr<DeviceOps> devices;
};

std::shared_ptr<NativeState> make_native_state(SdkApartmentReport report, std::shared_ptr<DeviceChangeEpoch> epoch,
                                               NativeStateParts parts);

// The SDK context for a command, or DEVICE_SDK_INITIALIZATION_FAILED with the
// start-up error ("camera SDK is unavailable" without one), or the SDK-state
// lock's poisoned error.
std::expected<std::shared_ptr<SdkContext>, CommandError> require_sdk_context(NativeState& state);

// The defined release, once, at window close: refuse new recordings and stop
// the running one (so its file is finalized) at once, then, under the session
// lifecycle lock, stop the live session and release the SDK context. Runs on
// a thread of its own. The recording's stop is waited for as long as its
// file gets on (bytes reach it, or a write or a flush is under way: on slow
// media one write, or the final flush alone, can outlast `limit`); it is
// given up once the file has not moved for `limit`, or once one write or
// flush has been under way for longest_counted_call(limit) (hung storage
// never returns). From the stop's end the rest is waited for at most
// `limit`, and the lifecycle lock only until three quarters of it: a refresh
// or a session start that holds it longer leaves the session and the SDK to
// the process's end. False when anything was left so.
bool release_native_state(const std::shared_ptr<NativeState>& state, std::chrono::milliseconds limit);

// How long one write or flush of the recording's file counts as its
// progress at window close: thirty times the release's limit, five minutes
// at the application's ten seconds. Generous for slow media, and still an
// end for storage that never answers.
constexpr std::chrono::milliseconds longest_counted_call(std::chrono::milliseconds limit) { return limit * 30; }

// One look of the release at the recording's stop: done once the stop has
// returned; held once one write or flush has been under way for
// longest_counted_call(limit); stalled once the file has neither moved nor
// been seen inside a write or a flush for `limit`; under way otherwise.
enum class RecordingFinish { done, under_way, stalled, held };
struct RecordingFinishWatch {
  RecordingFileProgress seen;
  std::chrono::steady_clock::time_point last_moved;
  std::chrono::steady_clock::time_point call_began;  // of the write or flush under way at `seen`
};
RecordingFinish look_at_recording_finish(RecordingFinishWatch& watch, bool stopped, const RecordingFileProgress& now_seen,
                                         std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit);

}  // namespace shell
