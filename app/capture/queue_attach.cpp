/*
 * Moves a recording queue into and out of a live session's consumer slot, taking the session's
 * locks one at a time. Attach copies the newest frame set, seeds a fresh queue with it and only
 * then swaps the queue into the slot. Detach clears the slot only if it still holds the given
 * queue, and then closes that queue.
 */
#include "app/capture/queue_attach.h"

namespace capture {

std::expected<std::shared_ptr<live::RecordingQueue>, live::LiveSessionError> attach_recording_queue(
    live::LiveSessionSlot& slot, std::string_view session_id) {
  auto session = live::current_live_session(slot, session_id);
  if (!session) return std::unexpected(session.error());
  live::QueuedFrameSet seed;
  {
    // The frame-set lock lives only in this block, so it is released before the consumer lock is
    // taken; this function never holds both.
    auto newest = (*session)->shared->newest_frame_set.lock();
    if (!newest) return std::unexpected(shell::live_error::StateLock{});
    // A session that has no frame set yet is refused as FrameSetReplaced, so a recording never
    // starts from an empty queue.
    if (!(*newest)->has_value()) return std::unexpected(shell::live_error::FrameSetReplaced{});
    seed = live::QueuedFrameSet{live::clone_frame_set_members((**newest)->members), (**newest)->frame_set_id};
  }
  auto queue = std::make_shared<live::RecordingQueue>();
  live::push_frame_set_bounded(*queue, std::move(seed));
  auto consumer = (*session)->shared->recording_consumer.lock();
  if (!consumer) return std::unexpected(shell::live_error::StateLock{});
  // std::exchange hands back the former occupant, so the slot always holds a queue while the old
  // one is closed.
  if (auto previous = std::exchange(**consumer, queue)) previous->closed.store(true, std::memory_order_release);
  return queue;
}

std::expected<void, live::LiveSessionError> detach_recording_queue(live::LiveSessionSlot& slot,
                                                                   std::string_view session_id,
                                                                   const std::shared_ptr<live::RecordingQueue>& queue) {
  auto session = live::current_live_session(slot, session_id);
  if (!session) return std::unexpected(session.error());
  auto consumer = (*session)->shared->recording_consumer.lock();
  if (!consumer) return std::unexpected(shell::live_error::StateLock{});
  // Compares pointers, so a queue already displaced by a later attach leaves the newer queue in
  // place; the given queue is closed either way.
  if (**consumer == queue) (*consumer)->reset();
  queue->closed.store(true, std::memory_order_release);
  return {};
}

}  // namespace capture
