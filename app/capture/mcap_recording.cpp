/*
 * Adapts the shell's recording operations to the capture functions. Each method forwards to its
 * free function with this object's RecordingSlot, the live session slot, the closing flag and the
 * shared progress counters. The result comes back as JSON or as a shell command error.
 */
#include "app/capture/mcap_recording.h"

#include "app/capture/snapshot_command.h"
#include "app/capture/start_recording.h"

namespace capture {

// The result is dropped because a destructor has nowhere to report it.
McapRecording::~McapRecording() { (void)capture::stop_any_recording(slot_); }

std::expected<std::optional<base::json::Ordered>, shell::CommandError> McapRecording::stop_any_recording() {
  auto stopped = capture::stop_any_recording(slot_);
  if (!stopped) return std::unexpected(recording_command_error(stopped.error()));
  // When no recording was running, the answer is nullopt rather than an error.
  if (!stopped->has_value()) return std::nullopt;
  return (*stopped)->to_json_value();
}

shell::RecordingFileProgress McapRecording::recording_file_progress() const {
  // Relaxed loads give three separate readings that are not consistent with one another, which is
  // enough for a watcher asking whether writing moved.
  return shell::RecordingFileProgress{
      .moved = progress_->moved.load(std::memory_order_relaxed),
      .flushing = progress_->flushes_under_way.load(std::memory_order_relaxed) > 0,
      .writing = progress_->writes_under_way.load(std::memory_order_relaxed) > 0,
  };
}

std::expected<base::json::Ordered, shell::CommandError> McapRecording::stop_session_recording(
    std::string_view session_id) {
  // Takes no session lifecycle lock itself; stop_recording is the entry that takes it.
  return recording_status_json(capture::stop_session_recording(slot_, session_id));
}

std::expected<base::json::Ordered, shell::CommandError> McapRecording::stop_recording(std::string_view session_id) {
  // The lifecycle lock is taken before the stop, and the stop is refused if the lock cannot be
  // had.
  auto lifecycle = live::lock_session_lifecycle(*live_slot_);
  if (!lifecycle) return std::unexpected(shell::live_session_command_error(lifecycle.error()));
  return stop_session_recording(session_id);
}

std::expected<base::json::Ordered, shell::CommandError> McapRecording::recording_status(std::string_view session_id) {
  return recording_status_json(get_recording_status(slot_, session_id));
}

std::expected<base::json::Ordered, shell::CommandError> McapRecording::start_recording(
    base::Executor& runtime, const shell::StartRecordingRequest& request) {
  // closing_ is passed by address, so start_recording sees the flag that refuse_new_recordings
  // sets.
  auto started = capture::start_recording(
      StartContext{slot_, live_slot_, runtime, worker_hold_for_test, &closing_, file_ops_for_test, progress_}, request);
  if (!started) return std::unexpected(started.error());
  return started->to_json_value();
}

std::expected<base::json::Ordered, shell::CommandError> McapRecording::snapshot_live_frame_set(
    const std::shared_ptr<shell::NativeState>& state, const shell::SnapshotLiveFrameSetRequest& request) {
  return capture::snapshot_live_frame_set(state, request);
}

}  // namespace capture
