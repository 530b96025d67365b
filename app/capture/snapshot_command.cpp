/*
 * Serves one snapshot request. It finds the SDK-backed session slot, picks and copies a frame set,
 * resolves the folder and the directory name, and then calls write_snapshot. Each stage's failure
 * becomes that stage's own CommandError.
 */
#include "app/capture/snapshot_command.h"

#include <fmt/format.h>

#include "app/capture/artifact_name.h"
#include "app/capture/downloads_dir.h"
#include "app/live_session/sdk_live_session.h"

namespace capture {
namespace {

using shell::LiveSessionError;

// The newest frame set of the session, or the one whose id text equals the
// requested text byte for byte ("07" is not 7).
std::expected<live::FrameSetCopy, LiveSessionError> choose_frame_set(live::LiveSessionSlot& slot,
                                                                     const shell::SnapshotLiveFrameSetRequest& request) {
  // Without an id, the newest frame set is taken; a session that has none yet is refused as
  // FrameSetReplaced.
  if (!request.frame_set_id) {
    auto newest = live::current_frame_set(slot, request.session_id);
    if (!newest) return std::unexpected(newest.error());
    if (!newest->has_value()) return std::unexpected(shell::live_error::FrameSetReplaced{});
    return std::move(**newest);
  }
  // With an id, only the newest frame set can match. Asking for 6 when the newest is 7 is
  // FrameSetReplaced, even though 6 once existed.
  auto session = live::current_live_session(slot, request.session_id);
  if (!session) return std::unexpected(session.error());
  auto newest = (*session)->shared->newest_frame_set.lock();
  if (!newest) return std::unexpected(shell::live_error::StateLock{});
  if (!(*newest)->has_value() || live::id_text((**newest)->frame_set_id) != *request.frame_set_id) {
    return std::unexpected(shell::live_error::FrameSetReplaced{});
  }
  // The members are copied while the lock is held; the guard is released when this returns.
  return live::FrameSetCopy{live::clone_frame_set_members((**newest)->members), (**newest)->frame_set_id};
}

}  // namespace

std::expected<base::json::Ordered, shell::CommandError> snapshot_live_frame_set(
    const std::shared_ptr<shell::NativeState>& state, const shell::SnapshotLiveFrameSetRequest& request,
    const SnapshotHooks& hooks) {
  auto slot = live::live_session_slot(state);
  // A process without an SDK-backed session has no session running.
  if (!slot) return std::unexpected(shell::live_session_command_error(shell::live_error::NotActive{}));
  auto frame_set = choose_frame_set(*slot, request);
  if (!frame_set) return std::unexpected(shell::live_session_command_error(frame_set.error()));

  std::filesystem::path folder;
  // Only a given folder is used as is; otherwise the default downloads folder is looked up, and a
  // failed lookup stops the snapshot.
  if (request.destination) {
    folder = *request.destination;  // checked by the writer
  } else {
    auto downloads = default_downloads_dir();
    if (!downloads) return std::unexpected(shell::downloads_unavailable_error(std::move(downloads.error())));
    folder = std::move(*downloads);
  }
  // A given folder gets a name built from the frame set id, for example "frame_set_42" for id 42;
  // the default folder gets a generated artifact name.
  const std::string name = request.destination ? fmt::format("frame_set_{}", frame_set->frame_set_id)
                                               : capture_artifact_name("snapshot");

  auto written = write_snapshot(folder, *frame_set, name, hooks);
  if (!written) return std::unexpected(snapshot_command_error(written.error()));
  return snapshot_result_json(*written);
}

}  // namespace capture
