#pragma once
// The body of snapshot_live_frame_set: choose the frame set (copied under
// the session's frame-set lock, released at once), choose the folder, name
// the directory and write it without any lock held.

#include <expected>
#include <memory>

#include "app/capture/write_snapshot.h"
#include "app/shell/native_state.h"

namespace capture {

// The SnapshotResult object, or the CommandError: the live camera side's
// for the session and frame set, CAPTURE_DOWNLOADS_UNAVAILABLE for the
// default folder, the snapshot's own codes for the write. Runs on a worker
// of the blocking pool.
std::expected<base::json::Ordered, shell::CommandError> snapshot_live_frame_set(
    const std::shared_ptr<shell::NativeState>& state, const shell::SnapshotLiveFrameSetRequest& request,
    const SnapshotHooks& hooks = {});

// The recording slot of a build whose MCAP recording is not wired in yet:
// snapshots are saved, no recording is ever active (the answers of
// NoRecording).
class SnapshotOnlyRecording : public shell::RecordingOps {
 public:
  std::expected<std::optional<base::json::Ordered>, shell::CommandError> stop_any_recording() override {
    return std::nullopt;
  }
  std::expected<base::json::Ordered, shell::CommandError> stop_session_recording(std::string_view) override {
    return nullptr;
  }
  std::expected<base::json::Ordered, shell::CommandError> recording_status(std::string_view) override {
    return nullptr;
  }
  std::expected<base::json::Ordered, shell::CommandError> snapshot_live_frame_set(
      const std::shared_ptr<shell::NativeState>& state, const shell::SnapshotLiveFrameSetRequest& request) override {
    return capture::snapshot_live_frame_set(state, request);
  }
};

}  // namespace capture
