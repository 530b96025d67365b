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

}  // namespace capture
