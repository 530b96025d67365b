// The bounded queues of a strict pipeline and the three steps that move
// frames through them: acceptance into a role's pending queue, assembly of
// frame sets from the pending queues, and the frame and frame-set queues the
// callers wait on. Plain data: the pipeline guards it with its state mutex;
// nothing here locks, blocks or talks to a device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "kvz/kvz.h"
#include "pipeline/frameset.h"

namespace kvz {

inline constexpr std::size_t kPipelineRoleCount = 3;
inline constexpr std::uint32_t kMaxPipelineQueueDepth = 64;

// The stream kind each role reads: the primary's is configured.
kvz_stream_kind role_kind(std::size_t role, kvz_stream_kind primary_kind) noexcept;

struct PipelineQueues {
  PipelineQueues(kvz_stream_kind primary_kind, std::uint32_t queue_depth) noexcept;
  ~PipelineQueues();
  PipelineQueues(const PipelineQueues&) = delete;
  PipelineQueues& operator=(const PipelineQueues&) = delete;

  kvz_stream_kind primary_kind;
  std::uint32_t queue_depth;
  // Frames waiting for their partners, oldest first, by role.
  std::array<std::deque<kvz_frame*>, kPipelineRoleCount> pending;
  // Keys of the most recent frame sets, oldest first.
  std::deque<std::uint64_t> completed_keys;
  std::deque<kvz_frameset*> framesets;
  // Frames of all three streams in arrival order; bounded per stream kind.
  std::deque<kvz_frame*> frames;
  kvz_pipeline_statistics statistics{};
};

// Takes over `frame` (one reference) from the reader of `role`. Returns
// whether it went into the role's pending queue; a refused frame is counted
// and released.
bool accept_pipeline_frame(PipelineQueues& queues, std::size_t role, kvz_frame* frame);

// Adds a reference to an accepted frame and appends it to the frame queue,
// dropping (and counting) the oldest frame of its kind when that kind
// already fills the queue's bound.
void queue_pipeline_frame(PipelineQueues& queues, kvz_frame* frame);

// Makes the oldest frame set whose three members are all pending, moving
// the members out of their pending queues; null when none can be made.
kvz_frameset* assemble_frameset(PipelineQueues& queues);

// Appends an assembled set, dropping (and counting) the oldest when full.
void queue_frameset(PipelineQueues& queues, kvz_frameset* frameset);

// Everything a reader does with one frame it read for `role`: the primary
// kind check, acceptance, the frame queue, and every frame set that can now
// be made. Returns whether anything was queued for the waiters.
bool take_in_pipeline_frame(PipelineQueues& queues, std::size_t role, kvz_frame* frame);

// What a stop leaves behind: pending frames are released and counted as
// discarded; completed keys, queued frames and queued sets are released
// without being counted.
void clear_pipeline_queues(PipelineQueues& queues);

}  // namespace kvz
