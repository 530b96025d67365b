#pragma once
// The shell's RecordingOps over the process's one recording slot, recording
// the frame sets of the SDK-backed live session to MCAP files, and saving
// snapshots.

#include <atomic>
#include <functional>
#include <memory>

#include "app/capture/recording_slot.h"
#include "app/live_session/live_session.h"
#include "app/recording/write_progress.h"
#include "app/shell/native_state.h"
#include "base/atomic_file.h"

namespace capture {

class McapRecording : public shell::RecordingOps {
 public:
  explicit McapRecording(std::shared_ptr<live::LiveSessionSlot> live_slot) : live_slot_(std::move(live_slot)) {}
  // A recording still running is stopped and joined: its worker never ends
  // on its own, and a joinable thread must not be destroyed.
  ~McapRecording() override;
  McapRecording(const McapRecording&) = delete;
  McapRecording& operator=(const McapRecording&) = delete;

  std::expected<std::optional<base::json::Ordered>, shell::CommandError> stop_any_recording() override;
  void refuse_new_recordings() override { closing_.store(true); }
  shell::RecordingFileProgress recording_file_progress() const override;
  std::expected<base::json::Ordered, shell::CommandError> stop_session_recording(std::string_view session_id) override;
  std::expected<base::json::Ordered, shell::CommandError> stop_recording(std::string_view session_id) override;
  std::expected<base::json::Ordered, shell::CommandError> recording_status(std::string_view session_id) override;
  std::expected<base::json::Ordered, shell::CommandError> start_recording(
      base::Executor& runtime, const shell::StartRecordingRequest& request) override;
  std::expected<base::json::Ordered, shell::CommandError> snapshot_live_frame_set(
      const std::shared_ptr<shell::NativeState>& state, const shell::SnapshotLiveFrameSetRequest& request) override;

  RecordingSlot& slot() { return slot_; }
  // Tests only: handed to each worker started from now on.
  std::function<void()> worker_hold_for_test;
  // Tests only: the calls of each new recording's final rename.
  const base::FileOps* file_ops_for_test = nullptr;

 private:
  std::shared_ptr<live::LiveSessionSlot> live_slot_;
  RecordingSlot slot_;
  std::atomic<bool> closing_{false};
  // One for all recordings: one runs at a time, and a watcher only asks
  // whether it moved.
  const std::shared_ptr<recording::WriteProgress> progress_ = std::make_shared<recording::WriteProgress>();
};

}  // namespace capture
