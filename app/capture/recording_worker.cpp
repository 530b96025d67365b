#include "app/capture/recording_worker.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "app/capture/queue_attach.h"
#include "app/capture/unix_time.h"
#include "base/thread.h"

namespace capture {
namespace {

using recording::RecordedFrameSet;
using recording::RecordedMember;
using recording::RecordingError;

constexpr const char* kThreadName = "kvz-mcap-writer";
constexpr auto kIdleWait = std::chrono::milliseconds(5);

struct RecordedStream {
  std::uint32_t stream_id;
  std::uint32_t format_id;
  recording::Stream stream;
  bool compressed;
};
constexpr std::array<RecordedStream, 3> kRecordedStreams{{
    {live::kDepthStream, KVZ_PIXEL_FORMAT_DEPTH16_LE, recording::Stream::depth, false},
    {live::kLeftIrStream, KVZ_PIXEL_FORMAT_MJPEG_GRAY8, recording::Stream::left_ir, true},
    {live::kRightIrStream, KVZ_PIXEL_FORMAT_MJPEG_GRAY8, recording::Stream::right_ir, true},
}};

RecordingError mismatch() { return RecordingError{RecordingError::SelectionMismatch{}}; }

bool complete_jpeg(const std::vector<std::byte>& payload) {
  const std::size_t n = payload.size();
  return n >= 4 && payload[0] == std::byte{0xFF} && payload[1] == std::byte{0xD8} &&
         payload[n - 2] == std::byte{0xFF} && payload[n - 1] == std::byte{0xD9};
}

void store_error(RecordingShared& shared, const RecordingError& error) {
  if (auto cell = shared.error.lock()) **cell = error.text();
}

// Takes the oldest waiting frame set; none when the queue is empty or its
// lock is poisoned (the worker then runs on until it is stopped).
std::optional<live::QueuedFrameSet> take_oldest(live::RecordingQueue& queue) {
  auto ring = queue.ring.lock();
  if (!ring || (*ring)->empty()) return std::nullopt;
  live::QueuedFrameSet oldest = std::move((*ring)->front());
  (*ring)->pop_front();
  return oldest;
}

// Frame sets until the stop flag or the first failure; true when it failed.
// Frame sets still queued when the stop is seen are neither written nor
// counted as dropped: the stop means "now", not "after the backlog".
bool write_until_stopped(RecordingWorker& worker) {
  RecordingShared& shared = *worker.shared;
  while (!shared.stop.load(std::memory_order_acquire) && !worker.thread_stop.stop_requested()) {
    if (worker.before_take_for_test) worker.before_take_for_test();
    auto next = take_oldest(*worker.queue);
    if (!next) {
      std::this_thread::sleep_for(kIdleWait);
      continue;
    }
    auto checked = select_recorded_frame_set(*next, unix_time_ns());
    if (!checked) {
      store_error(shared, checked.error());
      return true;
    }
    if (auto written = recording::write_frame_set(*worker.recorder, *checked); !written) {
      store_error(shared, written.error());
      return true;
    }
    shared.written.fetch_add(1, std::memory_order_relaxed);
  }
  return false;
}

// The end of the recording. Clean or incomplete follows from the worker's
// own outcome, never from reading the error cell back: a poisoned cell may
// lose the text, but never turns a failed recording into a renamed one.
void end_recording(RecordingWorker& worker, bool failed) {
  RecordingShared& shared = *worker.shared;
  shared.dropped.store(worker.queue->dropped.load(std::memory_order_relaxed), std::memory_order_relaxed);
  (void)detach_recording_queue(*worker.live_slot, worker.session_id, worker.queue);
  recording::Recorder& recorder = *worker.recorder;
  if (recorder.state != recording::RecorderState::recording) {
    return store_error(shared, RecordingError{RecordingError::State{recorder.state, recording::RecorderState::recording}});
  }
  const recording::SessionState state =
      failed ? recording::SessionState::incomplete_finalization : recording::SessionState::clean_stop;
  const std::string_view detail = failed ? "recording worker failed" : "";
  if (auto event = recording::write_session_event(recorder, state, worker.serial, unix_time_ns(), detail, std::nullopt);
      !event) {
    store_error(shared, event.error());
    (void)recording::finish_recorder(recorder);  // as far as it goes; the file stays ".part"
    return;
  }
  if (auto finished = recording::finish_recorder(recorder); !finished) return store_error(shared, finished.error());
  if (failed) return;
  // Never replaces a file that appeared at the final name meanwhile: the
  // recording then stays ".part" with the error.
  auto renamed = [&] {
    // Ends with the folder's flush, which says nothing until it returns.
    const recording::FlushUnderWay flushing(recorder.progress.get());
    return recording::rename_recording_into_place(recorder);
  }();
  if (!renamed) return store_error(shared, renamed.error());
  if (auto cell = shared.warning.lock(); cell && renamed->has_value()) **cell = std::move(**renamed);
}

}  // namespace

std::expected<RecordedFrameSet, RecordingError> select_recorded_frame_set(const live::QueuedFrameSet& frame_set,
                                                                          std::uint64_t received_at_ns) {
  RecordedFrameSet out;
  out.frame_set_id = frame_set.frame_set_id;
  out.streams = recording::StreamSelection::all();
  for (const RecordedStream& wanted : kRecordedStreams) {
    const auto found = std::find_if(frame_set.members.begin(), frame_set.members.end(),
                                    [&](const live::FrameSetMember& m) { return m.stream_id == wanted.stream_id; });
    if (found == frame_set.members.end() || found->format_id != wanted.format_id) return std::unexpected(mismatch());
    RecordedMember member;
    member.payload.resize(found->payload.size());
    if (!found->payload.empty()) std::memcpy(member.payload.data(), found->payload.data(), found->payload.size());
    member.width = found->width;
    member.height = found->height;
    member.stream = wanted.stream;
    member.compressed = wanted.compressed;
    member.frame_set_id = frame_set.frame_set_id;
    member.native_sequence = found->native_sequence;
    member.device_timestamp_us = found->device_timestamp_us;
    member.received_at_ns = received_at_ns;
    out.members.push_back(std::move(member));
  }
  out.device_timestamp_us = out.members.front().device_timestamp_us;
  for (const RecordedMember& m : out.members) out.device_timestamp_us = std::min(out.device_timestamp_us, m.device_timestamp_us);

  for (const RecordedMember& m : out.members) {
    if (m.compressed && !complete_jpeg(m.payload)) return std::unexpected(mismatch());
    if (!m.compressed && m.payload.size() != std::uint64_t{m.width} * m.height * 2) return std::unexpected(mismatch());
    // Exact: the three members were exposed at the same device time.
    if (m.frame_set_id != out.frame_set_id || m.device_timestamp_us != out.device_timestamp_us) {
      return std::unexpected(mismatch());
    }
  }
  return out;
}

std::expected<std::jthread, std::string> spawn_recording_thread(RecordingWorker worker) {
  // std::function copies its target; the worker is moved into the thread
  // through one shared owner and released with it if no thread starts.
  auto context = std::make_shared<RecordingWorker>(std::move(worker));
  auto thread = base::spawn_named(kThreadName, [context](std::stop_token stop) {
    context->thread_stop = std::move(stop);
    recording_worker(std::move(*context));
  });
  if (!thread) return std::unexpected(base::os_error_text(thread.error().code));
  return std::move(*thread);
}

void recording_worker(RecordingWorker worker) {
  const std::shared_ptr<RecordingShared> shared = worker.shared;
  try {
    end_recording(worker, write_until_stopped(worker));
  } catch (...) {
    shared->panicked.store(true, std::memory_order_release);
    try {
      (void)detach_recording_queue(*worker.live_slot, worker.session_id, worker.queue);
    } catch (...) {
    }
  }
  // Releasing the recorder finishes a file the body left open, as far as it
  // got, under its ".part" name.
  worker.recorder.reset();
  shared->ended.store(true, std::memory_order_release);
}

}  // namespace capture
