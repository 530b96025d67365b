/*
 * Camera sides that answer as a process with no camera: SessionlessLive for the live session,
 * NoDevices for device control and NoRecording for recording. WithoutProbe replaces the accuracy
 * probe of a given recording side. Live calls fail as not active, while the lifecycle lock is a
 * real Guarded lock, so serialization still holds. Device calls check the SDK context and validate
 * their inputs before reporting no camera. sessionless_parts fills in only the sides a caller
 * leaves empty.
 */
#pragma once
// The camera sides of a process with no camera attached, for tests that
// drive the shell without the real ones: no session ever becomes current,
// no device is found, no recording is ever active. Fakes derive from these
// and script only what their test looks at.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "app/shell/device_ops.h"
#include "app/shell/live_frame_ops.h"
#include "app/shell/native_state.h"
#include "base/guarded.h"
#include "base/json.h"

namespace shell::testing_sides {

// The CommandError for an inactive session, shared by the command-style methods here and in
// NoRecording.
inline CommandError not_started() { return live_session_command_error(live_error::NotActive{}); }

// A real lifecycle lock all the same (two refreshes still run one after the
// other), and no session whose camera could be gone.
class SessionlessLive : public LiveFrameOps {
 public:
  std::expected<std::string, CommandError> start_live_session(NativeState& state,
                                                              const StartLiveSessionRequest&) override {
    // An SDK context error from the state takes precedence; only when a context exists does the
    // start fail as not started.
    if (auto context = require_sdk_context(state); !context) return std::unexpected(context.error());
    return std::unexpected(not_started());
  }
  std::expected<void, CommandError> stop_live_session(NativeState&, std::string_view) override {
    return std::unexpected(not_started());
  }
  std::expected<base::json::Ordered, CommandError> poll_live_frame_set(std::string_view,
                                                                       const std::optional<std::string>&) override {
    return std::unexpected(not_started());
  }
  std::expected<Bytes, CommandError> frame_set_member_bytes(std::string_view, std::string_view,
                                                            std::uint32_t) override {
    return std::unexpected(not_started());
  }
  std::expected<base::json::Ordered, CommandError> poll_live_stream_frames(std::string_view, const StreamIdList&,
                                                                           const StreamIdList&) override {
    return std::unexpected(not_started());
  }
  std::expected<base::json::Ordered, CommandError> sample_live_frame_set_depth(std::string_view, std::string_view,
                                                                               std::uint32_t,
                                                                               std::uint32_t) override {
    return std::unexpected(not_started());
  }
  std::expected<base::json::Ordered, CommandError> live_session_statistics(std::string_view) override {
    return std::unexpected(not_started());
  }
  std::expected<base::json::Ordered, CommandError> export_live_point_cloud(std::string_view, std::string_view,
                                                                           std::uint32_t, std::uint32_t,
                                                                           std::uint32_t,
                                                                           const std::string&) override {
    return std::unexpected(not_started());
  }
  // Frame copies return the bare LiveSessionError, while the command-style methods above wrap it
  // as a CommandError.
  std::expected<Bytes, LiveSessionError> copy_latest_stream_frame(std::string_view, std::uint32_t,
                                                                  std::string_view) override {
    return std::unexpected(live_error::NotActive{});
  }
  // Options and palette that are not JSON still answer as unreadable, as a
  // real session would.
  std::expected<Bytes, DepthRenderFailure> render_depth_rgba(std::string_view, std::uint32_t, std::string_view,
                                                             std::string_view options_json,
                                                             std::string_view palette_json) override {
    if (!base::json::parse_strict(options_json) || !base::json::parse_strict(palette_json)) {
      return std::unexpected(RenderOptionsInvalid{});
    }
    // Only options and palette that both parse reach this line, so validation comes before the
    // session check and decides between 400 and 410.
    return std::unexpected(LiveSessionError(live_error::NotActive{}));
  }
  std::expected<Bytes, LiveSessionError> live_point_cloud(std::string_view, std::string_view, std::uint32_t,
                                                          std::uint32_t, std::uint32_t) override {
    return std::unexpected(live_error::NotActive{});
  }
  std::expected<std::optional<AccuracyCounters>, LiveSessionError> accuracy_probe_progress(
      std::string_view) override {
    return std::unexpected(live_error::NotActive{});
  }
  // Nothing to stop, since no session ever starts.
  void stop_current_session() override {}

  // Blocks until lifecycle_ is free; a failed lock, reported as StateLock, is the only error. The
  // returned Hold keeps the lock until it is destroyed.
  std::expected<std::unique_ptr<LifecycleHold>, LiveSessionError> lock_session_lifecycle() override {
    auto held = lifecycle_.lock();
    if (!held) return std::unexpected(live_error::StateLock{});
    return std::make_unique<Hold>(std::move(*held));
  }
  std::expected<std::unique_ptr<LifecycleHold>, LiveSessionError> lock_session_lifecycle_until(
      std::chrono::steady_clock::time_point deadline) override {
    // lock_until gives an error for a broken lock and an empty inner optional when the deadline
    // passes first. That timeout returns a null hold rather than an error, so callers must check
    // the pointer.
    auto held = lifecycle_.lock_until(deadline);
    if (!held) return std::unexpected(live_error::StateLock{});
    if (!held->has_value()) return nullptr;
    return std::make_unique<Hold>(std::move(**held));
  }
  // With no session, there is no device that could be lost.
  std::expected<bool, LiveSessionError> session_device_gone(const std::set<std::string>&) override { return false; }
  std::expected<bool, LiveSessionError> stop_session_if_device_gone(const std::set<std::string>&) override {
    return false;
  }

 private:
  // Owns the Guarded lock, so the lifecycle stays held for as long as the caller keeps the
  // returned pointer.
  struct Hold final : LifecycleHold {
    explicit Hold(base::Guarded<std::monostate>::Lock held) : lock(std::move(held)) {}
    base::Guarded<std::monostate>::Lock lock;
  };
  // Guards no data; only its lock is used.
  base::Guarded<std::monostate> lifecycle_;
};

// The SDK state's own errors first (a poisoned lock, no context), then an
// SDK that finds no camera.
class NoDevices : public DeviceOps {
 public:
  // An SDK context error is returned as it is; otherwise the inventory is empty.
  std::expected<DeviceInventory, CommandError> inventory(NativeState& state, bool) override {
    if (auto context = require_sdk_context(state); !context) return std::unexpected(context.error());
    return DeviceInventory{};
  }
  // Accepts any transport without error.
  std::expected<void, std::string> set_capture_transport(std::string_view) override { return {}; }
  std::expected<ExposureSettingsDto, CommandError> read_exposure(NativeState& state, std::string_view) override {
    return std::unexpected(no_camera(state));
  }
  std::expected<ExposureSettingsDto, CommandError> apply_exposure(NativeState& state, std::string_view,
                                                                  const ExposureSettingsDto& settings) override {
    // Settings are validated before the camera check, so invalid settings get their validation
    // error even with no camera.
    if (auto valid = validate_exposure_settings(settings); !valid) return std::unexpected(valid.error());
    return std::unexpected(no_camera(state));
  }
  std::expected<DeviceDepthFilterSettingsDto, CommandError> read_depth_filters(NativeState& state,
                                                                               std::string_view) override {
    return std::unexpected(no_camera(state));
  }
  std::expected<DeviceDepthFilterSettingsDto, CommandError> apply_depth_filters(
      NativeState& state, std::string_view, const DeviceDepthFilterSettingsDto& settings) override {
    if (auto valid = validate_depth_filter_config(settings); !valid) return std::unexpected(valid.error());
    return std::unexpected(no_camera(state));
  }
  // The USB calls report plain text errors without consulting the SDK state.
  std::expected<base::json::Ordered, std::string> usb_device_info(std::string_view) override {
    return std::unexpected(std::string("no camera attached"));
  }
  std::expected<std::string, std::string> usb_upload(std::string_view, std::string_view, UsbUploadKind,
                                                     const ProgressSink&) override {
    return std::unexpected(std::string("no camera attached"));
  }

 private:
  // Shared by the control calls: an SDK context error first, otherwise CONTROL_UNAVAILABLE.
  static CommandError no_camera(NativeState& state) {
    if (auto context = require_sdk_context(state); !context) return context.error();
    return control_command_error("CONTROL_UNAVAILABLE", kControlUnavailable, "no camera attached");
  }
};

// The slot stays empty: the stops find nothing, a start or a snapshot finds
// no session.
class NoRecording : public RecordingOps {
 public:
  // No recording ever runs, so stopping finds nothing and succeeds with nullopt.
  std::expected<std::optional<base::json::Ordered>, CommandError> stop_any_recording() override {
    return std::nullopt;
  }
  void refuse_new_recordings() override {}
  RecordingFileProgress recording_file_progress() const override { return {}; }
  // Succeeds with JSON null rather than failing, since there is no recording to stop or report.
  std::expected<base::json::Ordered, CommandError> stop_session_recording(std::string_view) override {
    return nullptr;
  }
  std::expected<base::json::Ordered, CommandError> recording_status(std::string_view) override { return nullptr; }
  // Starting and snapshotting both need a live session, so both fail as not started.
  std::expected<base::json::Ordered, CommandError> start_recording(base::Executor&,
                                                                  const StartRecordingRequest&) override {
    return std::unexpected(not_started());
  }
  std::expected<base::json::Ordered, CommandError> snapshot_live_frame_set(
      const std::shared_ptr<NativeState>&, const SnapshotLiveFrameSetRequest&) override {
    return std::unexpected(not_started());
  }
  std::expected<base::json::Value, std::string> run_accuracy_probe(
      const std::shared_ptr<NativeState>&, const AccuracyProbeRequest&,
      const std::optional<std::filesystem::path>&) override {
    // The probe reports the inactive-session error as text.
    return std::unexpected(error_text(LiveSessionError(live_error::NotActive{})));
  }
};

// A recording side of the product tested without the accuracy probe that
// the application wraps around it.
template <class Recording>
class WithoutProbe final : public Recording {
 public:
  using Recording::Recording;
  // Overrides only the probe and inherits the wrapped side's constructors and other methods
  // unchanged.
  std::expected<base::json::Value, std::string> run_accuracy_probe(
      const std::shared_ptr<NativeState>&, const AccuracyProbeRequest&,
      const std::optional<std::filesystem::path>&) override {
    return std::unexpected(std::string("no accuracy probe in this test"));
  }
};

// `parts` with each side it leaves empty filled in from the above.
inline NativeStateParts sessionless_parts(NativeStateParts parts = {}) {
  // Each side is filled in only when the caller left it null, so a test supplies just the sides it
  // scripts.
  if (!parts.live_session) parts.live_session = std::make_shared<SessionlessLive>();
  if (!parts.recording) parts.recording = std::make_shared<NoRecording>();
  if (!parts.devices) parts.devices = std::make_shared<NoDevices>();
  return parts;
}

}  // namespace shell::testing_sides
