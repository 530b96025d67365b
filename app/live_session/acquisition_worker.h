#pragma once
// The body of a session's acquisition thread: the only reader of the strict
// pipeline, it publishes what it accepted into the session's shared parts.

#include <cstdint>
#include <memory>

#include "app/live_session/live_session.h"

namespace live {

// How many frame sets the session's strict pipeline keeps: everything that
// can be waiting when a cycle drains them.
inline constexpr std::uint32_t kPipelineQueueDepth = 16;

struct WorkerStart {
  PipelineHandle pipeline;
  std::uint32_t primary_stream_id = kDepthStream;
  std::shared_ptr<SessionShared> shared;
};

void live_session_worker(WorkerStart start);

// Publishes one accepted single frame: the accuracy sampler first, then the
// stream table. Poisoned parts are skipped.
void publish_single_frame(SessionShared& shared, std::shared_ptr<const StreamFrame> frame);

// Hands one accepted frame set to the recording queue and makes it the newest.
void publish_frame_set(SessionShared& shared, std::vector<FrameSetMember> members, std::uint64_t frame_set_id);

}  // namespace live
