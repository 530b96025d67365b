// The strict pipeline behind the opaque kvz_pipeline: three native streams,
// one reader thread per stream, and the bounded queues callers wait on.
//
// Lock order: `lifecycle` before `state`. Start and stop hold `lifecycle`
// for their whole run and take `state` only for short steps; readers and
// waiters take only `state`, and a reader never holds it while reading.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "enumeration/device_record.h"
#include "kvz/kvz.h"
#include "pipeline/pipeline_queues.h"
#include "stream/native_stream.h"

struct kvz_pipeline {
  kvz_pipeline(kvz_stream_kind primary_kind, std::uint32_t queue_depth) noexcept
      : queues(primary_kind, queue_depth) {}

  std::mutex lifecycle;
  mutable std::mutex state;
  std::condition_variable changed;
  // By role: primary, LEFT_IR, RIGHT_IR. Touched by start, stop and destroy
  // (under `lifecycle`) and by the role's reader while it runs.
  std::array<std::unique_ptr<kvz::NativeStream>, kvz::kPipelineRoleCount> streams;
  std::array<std::thread, kvz::kPipelineRoleCount> readers;
  // Everything below is guarded by `state`.
  kvz::PipelineQueues queues;
  kvz_status failure = KVZ_STATUS_OK;
  bool running = false;
  bool stop_requested = false;
};

namespace kvz {

// Which profile each role streams: an index in the device's profile order,
// or SIZE_MAX for the first profile of the role's kind.
using PipelineProfileChoice = std::array<std::size_t, kPipelineRoleCount>;

kvz_status create_pipeline(kvz_context* context, std::size_t device_index, const PipelineProfileChoice& choice,
                           const kvz_pipeline_config* config, kvz_pipeline** out);
kvz_status start_pipeline(kvz_pipeline& pipeline);
void stop_pipeline(kvz_pipeline& pipeline);
// Stops the pipeline and frees it (streams destroyed from role 2 down).
void destroy_pipeline(kvz_pipeline* pipeline);

// One reader: reads its role's stream until a stop is requested or the
// stream fails.
void pipeline_worker(kvz_pipeline& pipeline, std::size_t role) noexcept;

// Both waits share one shape; only the queue and the texts differ.
kvz_status wait_for_frameset(kvz_pipeline& pipeline, std::uint32_t timeout_ms, kvz_frameset** out);
kvz_status wait_for_frame(kvz_pipeline& pipeline, std::uint32_t timeout_ms, kvz_frame** out);

}  // namespace kvz
