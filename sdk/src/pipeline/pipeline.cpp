// Creation, start, stop and destroy of a strict pipeline, its reader
// threads and the two waits.
#include "pipeline/pipeline.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <new>
#include <string>
#include <system_error>

#include "abi/boundary.h"
#include "context/context.h"
#include "stream/frame.h"

namespace kvz {
namespace {

// Long enough to keep the readers cheap, short enough that a stop is seen
// within one read.
constexpr std::uint32_t kReaderReadTimeoutMs = 100;

// Only depth and pseudo-color may be the primary stream, and the queue depth must lie in 1 to
// kMaxPipelineQueueDepth.
bool config_ok(const kvz_pipeline_config* config) {
  if (!header_ok(config)) return false;
  const bool kind_ok =
      config->primary_kind == KVZ_STREAM_KIND_DEPTH || config->primary_kind == KVZ_STREAM_KIND_PSEUDO_COLOR;
  return kind_ok && config->queue_depth >= 1 && config->queue_depth <= kMaxPipelineQueueDepth;
}

kvz_status choose_profile(const DeviceRecord& device, std::size_t index, kvz_stream_kind kind,
                          const ProfileRecord*& chosen) {
  const std::vector<ProfileRecord>& profiles = device.profiles;
  // SIZE_MAX takes the first profile of the role's kind in device order. Otherwise an index past
  // the list is NOT_FOUND and an index of the wrong kind is INVALID_ARGUMENT.
  if (index == SIZE_MAX) {
    for (const ProfileRecord& record : profiles) {
      if (record.profile.kind == kind) {
        // Points into the caller's DeviceRecord, which must outlive every use of `chosen`.
        chosen = &record;
        return KVZ_STATUS_OK;
      }
    }
    return fail(KVZ_STATUS_NOT_FOUND, "required strict pipeline stream is unavailable");
  }
  if (index >= profiles.size())
    return fail(KVZ_STATUS_NOT_FOUND, "selected pipeline profile index is outside the current device");
  if (profiles[index].profile.kind != kind)
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "selected pipeline profile does not match its strict role");
  chosen = &profiles[index];
  return KVZ_STATUS_OK;
}

// Ends every reader at its next loop and wakes the waiters. The first
// failure wins; one that comes after a stop request is not a failure.
void record_reader_failure(kvz_pipeline& pipeline, kvz_status status) {
  {
    std::lock_guard lock(pipeline.state);
    // Once any stop is requested, later failures are ignored, so the first failure stays and
    // errors caused by the stop itself are never reported.
    if (pipeline.stop_requested) return;
    pipeline.stop_requested = true;
    pipeline.failure = status;
  }
  // Notified after the lock is released, so woken waiters can take it at once.
  pipeline.changed.notify_all();
}

// The lock is never held during a read. Each pass checks the stop flag, then reads for at most 100
// ms, so a stop is seen within one read.
void read_until_stopped(kvz_pipeline& pipeline, std::size_t role) {
  NativeStream& stream = *pipeline.streams[role];
  for (;;) {
    {
      std::lock_guard lock(pipeline.state);
      if (pipeline.stop_requested) return;
    }
    kvz_frame* frame = nullptr;
    const kvz_status status = stream.read_frame(kReaderReadTimeoutMs, &frame);
    if (status == KVZ_STATUS_TIMEOUT) {
      release_frame(frame);
      continue;
    }
    // A read that reports OK but yields no frame counts as a protocol error.
    if (status != KVZ_STATUS_OK || frame == nullptr) {
      release_frame(frame);
      record_reader_failure(pipeline, status != KVZ_STATUS_OK ? status : kvz_status{KVZ_STATUS_PROTOCOL_ERROR});
      return;
    }
    std::lock_guard lock(pipeline.state);
    // A stop may have come during the unlocked read; the frame is dropped and the next loop's
    // check returns.
    if (pipeline.stop_requested) {
      release_frame(frame);
      continue;
    }
    // Waiters cannot look before the lock is released, so one wake-up
    // after the whole step serves every frame and set it queued.
    if (take_in_pipeline_frame(pipeline.queues, role, frame)) pipeline.changed.notify_all();
  }
}

void stop_streams_from(kvz_pipeline& pipeline, std::size_t count) {
  // Stops roles count-1 down to 0, the reverse of start order; given the failing role, it stops
  // only the roles that had started.
  for (std::size_t role = count; role-- > 0;) (void)pipeline.streams[role]->stop();
}

// Asks the readers to end, joins them, then stops the streams (the
// readers no longer touch them). Called with the lifecycle mutex held.
void end_readers_and_streams(kvz_pipeline& pipeline) {
  {
    // Set under `state` so readers see it at their next check and waiters leave their loop.
    // Joining can take up to one read timeout per reader.
    std::lock_guard lock(pipeline.state);
    pipeline.stop_requested = true;
  }
  pipeline.changed.notify_all();
  // Readers that were never created, or were already joined, are not joinable and are skipped.
  for (std::thread& reader : pipeline.readers)
    if (reader.joinable()) reader.join();
  stop_streams_from(pipeline, kPipelineRoleCount);
}

struct WaitTexts {
  const char* not_started;
  const char* failed;
  const char* stopped;
  const char* timed_out;
};

// Returns the oldest queued item, and items still queued after a stop or a failure are handed out
// before either is reported. Otherwise a failure beats a stop, and a stop beats a timeout. With a
// timeout of 0 and an empty queue, the deadline is already past, so the loop breaks after one wait
// and reports TIMEOUT.
template <class Item>
kvz_status wait_on_queue(kvz_pipeline& pipeline, std::deque<Item*>& queue, std::uint32_t timeout_ms, Item** out,
                         const WaitTexts& texts) {
  std::unique_lock lock(pipeline.state);
  // A wait before start, or after stop, fails at once as BUSY.
  if (!pipeline.running) return fail(KVZ_STATUS_BUSY, texts.not_started);
  const auto take_oldest = [&] {
    *out = queue.front();
    queue.pop_front();
    return KVZ_STATUS_OK;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pipeline.stop_requested) {
    if (!queue.empty()) return take_oldest();
    pipeline.changed.wait_until(lock, deadline);
    // The deadline is rechecked after each wake, so spurious wake-ups wait again and a late wake
    // still ends the loop.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (!queue.empty()) return take_oldest();
  // A recorded failure also sets stop_requested, so this branch is reached only through the stop
  // exit.
  if (pipeline.failure != KVZ_STATUS_OK) return fail(pipeline.failure, texts.failed);
  if (pipeline.stop_requested) return fail(KVZ_STATUS_BUSY, texts.stopped);
  return fail(KVZ_STATUS_TIMEOUT, texts.timed_out);
}

}  // namespace

kvz_status create_pipeline(kvz_context* context, std::size_t device_index, const PipelineProfileChoice& choice,
                           const kvz_pipeline_config* config, kvz_pipeline** out) {
  // Cleared first so every refusal below leaves the caller's handle null.
  if (out == nullptr) return fail(KVZ_STATUS_INVALID_ARGUMENT, "output pipeline is null");
  *out = nullptr;
  if (context == nullptr || !config_ok(config))
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "invalid strict pipeline configuration");
  // A private copy: later refreshes of the context leave the pipeline alone.
  DeviceRecord device;
  {
    // The device list is read under the context mutex; an index beyond it is NOT_FOUND.
    std::lock_guard lock(context->mutex);
    if (device_index >= context->devices.size())
      return fail(KVZ_STATUS_NOT_FOUND, "pipeline device index is outside the current enumeration");
    device = context->devices[device_index];
  }
  // nothrow new turns an allocation failure into a status. On each early return below, the
  // unique_ptr frees the pipeline and any streams already made.
  std::unique_ptr<kvz_pipeline> pipeline(new (std::nothrow) kvz_pipeline(config->primary_kind, config->queue_depth));
  if (!pipeline) return fail(KVZ_STATUS_INTERNAL_ERROR, "failed to allocate strict pipeline");
  for (std::size_t role = 0; role < kPipelineRoleCount; ++role) {
    const ProfileRecord* profile = nullptr;
    // role_kind gives the primary kind for role 0, then LEFT_IR, then RIGHT_IR.
    if (kvz_status status = choose_profile(device, choice[role], role_kind(role, config->primary_kind), profile);
        status != KVZ_STATUS_OK)
      return status;
    if (kvz_status status = make_v4l2_stream(*profile, pipeline->streams[role]); status != KVZ_STATUS_OK)
      return status;
  }
  *out = pipeline.release();
  return KVZ_STATUS_OK;
}

kvz_status start_pipeline(kvz_pipeline& pipeline) {
  std::lock_guard lifecycle(pipeline.lifecycle);
  {
    std::lock_guard lock(pipeline.state);
    // Starting a running pipeline is a no-op; otherwise the flags of the previous run are reset
    // before any reader exists.
    if (pipeline.running) return KVZ_STATUS_OK;
    pipeline.stop_requested = false;
    pipeline.failure = KVZ_STATUS_OK;
  }
  for (std::size_t role = 0; role < kPipelineRoleCount; ++role) {
    if (kvz_status status = pipeline.streams[role]->start(); status != KVZ_STATUS_OK) {
      // The failing stream's own text is what the caller needs to see.
      const std::string text = last_error();
      // Stops only roles 0 to role-1, the ones that started.
      stop_streams_from(pipeline, role);
      return fail(status, text);
    }
  }
  {
    std::lock_guard lock(pipeline.state);
    // Set before the readers exist, so waits are accepted as soon as frames can arrive.
    pipeline.running = true;
  }
  for (std::size_t role = 0; role < kPipelineRoleCount; ++role) {
    try {
      pipeline.readers[role] = std::thread(pipeline_worker, std::ref(pipeline), role);
    } catch (const std::system_error& error) {
      // Readers already created are stopped and joined, and the streams are stopped, before
      // `running` is cleared.
      end_readers_and_streams(pipeline);
      std::lock_guard lock(pipeline.state);
      pipeline.running = false;
      return fail(KVZ_STATUS_INTERNAL_ERROR, error.what());
    }
  }
  return KVZ_STATUS_OK;
}

void stop_pipeline(kvz_pipeline& pipeline) {
  std::lock_guard lifecycle(pipeline.lifecycle);
  end_readers_and_streams(pipeline);
  // Queues are cleared only after the readers are joined, so nothing is queued after this. Frames
  // and sets not yet taken are released, and later waits fail as BUSY.
  std::lock_guard lock(pipeline.state);
  clear_pipeline_queues(pipeline.queues);
  pipeline.running = false;
}

void destroy_pipeline(kvz_pipeline* pipeline) {
  if (pipeline == nullptr) return;
  stop_pipeline(*pipeline);
  // stop_pipeline has joined the readers, so no thread still uses a stream when it is destroyed.
  for (std::size_t role = kPipelineRoleCount; role-- > 0;) pipeline->streams[role].reset();
  delete pipeline;
}

void pipeline_worker(kvz_pipeline& pipeline, std::size_t role) noexcept {
  // The catch keeps an exception from escaping this noexcept thread function and terminating the
  // process.
  try {
    read_until_stopped(pipeline, role);
  } catch (...) {
    // Memory ran out while queueing: end like a failed stream rather than
    // leave the waiters hanging.
    record_reader_failure(pipeline, KVZ_STATUS_INTERNAL_ERROR);
  }
}

kvz_status wait_for_frameset(kvz_pipeline& pipeline, std::uint32_t timeout_ms, kvz_frameset** out) {
  return wait_on_queue(pipeline, pipeline.queues.framesets, timeout_ms, out,
                       {"strict pipeline is not started", "native stream failed while waiting for a strict FrameSet",
                        "strict pipeline was stopped while waiting",
                        "timed out waiting for a complete device-synchronized FrameSet"});
}

kvz_status wait_for_frame(kvz_pipeline& pipeline, std::uint32_t timeout_ms, kvz_frame** out) {
  return wait_on_queue(pipeline, pipeline.queues.frames, timeout_ms, out,
                       {"strict pipeline is not started", "native stream failed while waiting for a frame",
                        "strict pipeline was stopped while waiting", "timed out waiting for a stream frame"});
}

}  // namespace kvz
