#pragma once
// The recording worker "kvz-mcap-writer": takes frame sets from the queue,
// checks each against the recording's selection, writes its messages, and at
// the end writes the final session event, finishes the file and renames it
// into place (a failed recording keeps its ".part" name).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>

#include "app/live_session/live_session.h"
#include "app/recording/frame_set_writer.h"
#include "app/recording/recorder.h"
#include "base/guarded.h"

namespace capture {

// What the worker shares with the recording's slot entry. The worker only
// sets these; it never takes the recording slot's lock.
struct RecordingShared {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> dropped{0};  // copied from the queue at the end
  base::Guarded<std::optional<std::string>> error;
  // A saved recording whose folder could not be flushed says so here.
  base::Guarded<std::optional<std::string>> warning;
  std::atomic<bool> panicked{false};  // the body ended by an exception
  std::atomic<bool> ended{false};     // set last: the thread has nothing more to do
};

struct RecordingWorker {
  std::unique_ptr<recording::Recorder> recorder;
  std::string session_id;
  std::string serial;
  std::shared_ptr<live::LiveSessionSlot> live_slot;
  std::shared_ptr<live::RecordingQueue> queue;
  std::shared_ptr<RecordingShared> shared;
  // Tests only: runs before each look into the queue, so a test can hold
  // the worker while it fills the queue.
  std::function<void()> before_take_for_test;
  // The thread's own stop request: a dropped recording thread handle
  // (std::jthread) stops the recording like the stop flag, so it joins.
  std::stop_token thread_stop;
};

// The worker's checks of one queued frame set: Depth (DEPTH16_LE, rows
// without padding), Left IR and Right IR (complete JPEG streams), all three
// at the same device time. Any failure is SelectionMismatch.
std::expected<recording::RecordedFrameSet, recording::RecordingError> select_recorded_frame_set(
    const live::QueuedFrameSet& frame_set, std::uint64_t received_at_ns);

// Starts "kvz-mcap-writer" running `recording_worker`; the system's text
// when no thread can be started (the worker is then released).
std::expected<std::jthread, std::string> spawn_recording_thread(RecordingWorker worker);

// The thread body. It never throws: its outcome is in `shared`.
void recording_worker(RecordingWorker worker);

}  // namespace capture
