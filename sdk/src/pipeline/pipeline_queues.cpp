/*
 * Keeps the pipeline's queues and builds frame sets. A reader passes each frame to
 * take_in_pipeline_frame, which checks it and keeps it in its role's pending list keyed by device
 * timestamp. With one extra reference it also goes on the single-frame queue. After each frame,
 * sets are built from primary frames whose timestamp has a left and a right partner and are moved
 * to the set queue. Each queue is capped at the queue depth by dropping its oldest entry, and the
 * reader calls in under the pipeline's state lock.
 */
#include "pipeline/pipeline_queues.h"

#include <algorithm>
#include <new>

#include "stream/frame.h"

namespace kvz {

void release_frameset(kvz_frameset* frameset) noexcept {
  if (frameset == nullptr) return;
  // Each member's set reference is released before the set itself is freed.
  for (kvz_frame* member : frameset->members) release_frame(member);
  delete frameset;
}

kvz_stream_kind role_kind(std::size_t role, kvz_stream_kind primary_kind) noexcept {
  switch (role) {
    case 0: return primary_kind;
    case 1: return KVZ_STREAM_KIND_LEFT_IR;
    // Role 2 and any larger role both map to RIGHT_IR.
    default: return KVZ_STREAM_KIND_RIGHT_IR;
  }
}

PipelineQueues::PipelineQueues(kvz_stream_kind primary, std::uint32_t depth) noexcept
    : primary_kind(primary), queue_depth(depth) {
  statistics.struct_size = sizeof(kvz_pipeline_statistics);
  statistics.abi_version = KVZ_ABI_VERSION;
}

PipelineQueues::~PipelineQueues() {
  // Anything still queued at destruction is released the same way a stop releases it.
  clear_pipeline_queues(*this);
}

namespace {

// Bit 0 of the sync flags says a device timestamp is present; bit 1 marks a repeated frame.
constexpr std::uint32_t kSyncPresent = 1u << 0;
constexpr std::uint32_t kSyncRepeated = 1u << 1;

kvz_stream_kind kind_of(const kvz_frame* frame) { return frame->info.profile.kind; }

bool fits_role(std::size_t role, kvz_stream_kind kind) {
  switch (role) {
    case 0: return kind == KVZ_STREAM_KIND_DEPTH || kind == KVZ_STREAM_KIND_PSEUDO_COLOR;
    case 1: return kind == KVZ_STREAM_KIND_LEFT_IR;
    case 2: return kind == KVZ_STREAM_KIND_RIGHT_IR;
    default: return false;
  }
}

bool sync_usable(const kvz_frame_sync_metadata& sync) {
  return sync.struct_size >= sizeof(kvz_frame_sync_metadata) && sync.abi_version == KVZ_ABI_VERSION &&
         sync.clock_hz != 0 && (sync.flags & kSyncPresent) != 0;
}

bool holds_key(const std::deque<kvz_frame*>& frames, std::uint64_t key) {
  return std::any_of(frames.begin(), frames.end(),
                     [key](const kvz_frame* frame) { return frame->sync.device_timestamp == key; });
}

std::deque<kvz_frame*>::iterator find_key(std::deque<kvz_frame*>& frames, std::uint64_t key) {
  return std::find_if(frames.begin(), frames.end(),
                      [key](const kvz_frame* frame) { return frame->sync.device_timestamp == key; });
}

void refuse(std::uint64_t& counter, kvz_frame* frame) {
  ++counter;
  release_frame(frame);
}

}  // namespace

bool accept_pipeline_frame(PipelineQueues& queues, std::size_t role, kvz_frame* frame) {
  kvz_pipeline_statistics& counts = queues.statistics;
  // Checked in this order: a wrong role, kind or unusable sync metadata counts as rejected; then a
  // repeated frame; then a duplicate timestamp.
  if (role >= kPipelineRoleCount || !fits_role(role, kind_of(frame)) || !sync_usable(frame->sync)) {
    refuse(counts.rejected, frame);
    return false;
  }
  if (frame->sync.flags & kSyncRepeated) {
    refuse(counts.repeated, frame);
    return false;
  }
  const std::uint64_t key = frame->sync.device_timestamp;
  std::deque<kvz_frame*>& pending = queues.pending[role];
  // A timestamp already used by one of the last queue_depth sets, or already pending for this
  // role, counts as a duplicate.
  if (std::ranges::find(queues.completed_keys, key) != queues.completed_keys.end() || holds_key(pending, key)) {
    refuse(counts.duplicate, frame);
    return false;
  }
  try {
    pending.push_back(frame);
  } catch (...) {
    release_frame(frame);
    throw;
  }
  // A frame whose partners never came leaves quietly: it was never usable.
  if (pending.size() > queues.queue_depth) {
    release_frame(pending.front());
    pending.pop_front();
  }
  return true;
}

void queue_pipeline_frame(PipelineQueues& queues, kvz_frame* frame) {
  const kvz_stream_kind kind = kind_of(frame);
  auto same_kind = [kind](const kvz_frame* queued) { return kind_of(queued) == kind; };
  // The cap is per kind: with a depth of 2, a third depth frame drops the oldest depth frame and
  // leaves IR frames alone. Each drop counts as an overflow.
  while (static_cast<std::size_t>(std::ranges::count_if(queues.frames, same_kind)) >= queues.queue_depth) {
    auto oldest = std::ranges::find_if(queues.frames, same_kind);
    release_frame(*oldest);
    queues.frames.erase(oldest);
    ++queues.statistics.queue_overflow;
  }
  queues.frames.push_back(frame);
  // The extra reference is needed because the same frame now sits both in `pending` for a set and
  // in `frames` for single waits.
  frame->references.fetch_add(1, std::memory_order_relaxed);
}

kvz_frameset* assemble_frameset(PipelineQueues& queues) {
  auto& [primary, left, right] = queues.pending;
  // Primary frames are scanned in arrival order, and the first one with both partners wins. One
  // set is built per call, and the caller loops.
  for (auto candidate = primary.begin(); candidate != primary.end(); ++candidate) {
    const std::uint64_t key = (*candidate)->sync.device_timestamp;
    const auto left_match = find_key(left, key);
    if (left_match == left.end()) continue;
    const auto right_match = find_key(right, key);
    if (right_match == right.end()) continue;
    // Without memory for the set the frames stay pending for a later try.
    auto* frameset = new (std::nothrow) kvz_frameset;
    if (frameset == nullptr) return nullptr;
    frameset->sync_id = key;
    frameset->primary_kind = queues.primary_kind;
    // The set takes over the pending lists' references, so no count changes here.
    frameset->members = {*candidate, *left_match, *right_match};
    primary.erase(candidate);
    left.erase(left_match);
    right.erase(right_match);
    // The key is remembered so a late frame with the same timestamp is refused, and the list is
    // capped at the queue depth.
    queues.completed_keys.push_back(key);
    if (queues.completed_keys.size() > queues.queue_depth) queues.completed_keys.pop_front();
    ++queues.statistics.framesets_completed;
    return frameset;
  }
  return nullptr;
}

void queue_frameset(PipelineQueues& queues, kvz_frameset* frameset) {
  // One set at most is dropped, since the queue grows by only one each time.
  if (queues.framesets.size() >= queues.queue_depth) {
    release_frameset(queues.framesets.front());
    queues.framesets.pop_front();
    ++queues.statistics.queue_overflow;
  }
  queues.framesets.push_back(frameset);
}

bool take_in_pipeline_frame(PipelineQueues& queues, std::size_t role, kvz_frame* frame) {
  // fits_role lets role 0 take either primary kind, so this check keeps it to this pipeline's
  // kind.
  if (role == 0 && kind_of(frame) != queues.primary_kind) {
    refuse(queues.statistics.rejected, frame);
    return false;
  }
  if (!accept_pipeline_frame(queues, role, frame)) return false;
  queue_pipeline_frame(queues, frame);
  while (kvz_frameset* frameset = assemble_frameset(queues)) queue_frameset(queues, frameset);
  return true;
}

void clear_pipeline_queues(PipelineQueues& queues) {
  for (std::deque<kvz_frame*>& pending : queues.pending) {
    // Only pending frames count as discarded; frames and sets still waiting for a caller are
    // released without being counted.
    queues.statistics.discarded_at_stop += pending.size();
    for (kvz_frame* frame : pending) release_frame(frame);
    pending.clear();
  }
  queues.completed_keys.clear();
  for (kvz_frame* frame : queues.frames) release_frame(frame);
  queues.frames.clear();
  for (kvz_frameset* frameset : queues.framesets) release_frameset(frameset);
  queues.framesets.clear();
}

}  // namespace kvz
