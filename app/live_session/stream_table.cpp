/*
 * Holds Left and Right IR frames in two queues until each side has a frame with the same sync
 * timestamp, then publishes that pair into the per-stream newest slots; every other stream is
 * published at once. accept_stream_frame drops repeats, appends to a queue, trims it to
 * kPairingQueueCapacity, tries publish_pair, and only if no pair forms releases unpaired frames
 * from both queues. Each publish draws a fresh token from last_token, starting at 1.
 */
#include "app/live_session/stream_table.h"

#include <algorithm>

namespace live {
namespace {

using Queue = std::deque<std::shared_ptr<const StreamFrame>>;

bool contains_timestamp(const Queue& queue, std::uint64_t timestamp) {
  return std::ranges::any_of(queue, [&](const auto& frame) { return frame->sync_timestamp == timestamp; });
}

// Drops frames in front of the one stamped `timestamp` and takes that one out.
std::shared_ptr<const StreamFrame> take_through(StreamTable& table, Queue& queue, std::uint64_t timestamp) {
  while (queue.front()->sync_timestamp != timestamp) {
    queue.pop_front();
    ++table.counters.gate_overwritten;
  }
  auto frame = std::move(queue.front());
  queue.pop_front();
  return frame;
}

bool publish_pair(StreamTable& table) {
  // Scans left frames newest first, so the newest shared stamp wins. Example: left 1,2,3 and right
  // 2,3 pair at 3, and left 1,2 and right 2 count as three overwritten.
  for (auto left = table.left_queue.rbegin(); left != table.left_queue.rend(); ++left) {
    const std::uint64_t t = (*left)->sync_timestamp;
    if (!contains_timestamp(table.right_queue, t)) continue;
    auto left_frame = take_through(table, table.left_queue, t);
    auto right_frame = take_through(table, table.right_queue, t);
    // Left is published first, so it always gets the smaller token of the pair.
    publish_stream_frame(table, std::move(left_frame));
    publish_stream_frame(table, std::move(right_frame));
    ++table.counters.pairs;
    return true;
  }
  return false;
}

void release_unpaired(StreamTable& table, Queue& queue, const Queue& other) {
  while (!queue.empty()) {
    // Example: left [5], right [7]: left 5 is older than right's newest, so it is published
    // unpaired, and right then stays because left is empty.
    const bool too_many = queue.size() > 2;
    const bool older = !other.empty() && queue.front()->sync_timestamp < other.back()->sync_timestamp;
    if (!too_many && !older) break;
    auto frame = std::move(queue.front());
    queue.pop_front();
    publish_stream_frame(table, std::move(frame));
    ++table.counters.unpaired;
  }
}

}  // namespace

void publish_stream_frame(StreamTable& table, std::shared_ptr<const StreamFrame> frame) {
  const std::uint64_t token = ++table.counters.last_token;
  auto& slot = table.newest[frame->stream_id];
  // A replacement counts only when the previous frame was never handed out.
  if (slot.frame && !slot.handed_out) ++table.counters.stream_replaced;
  slot = NewestStreamFrame{std::move(frame), token, false};
  ++table.counters.stream_frames;
}

void accept_stream_frame(StreamTable& table, std::shared_ptr<const StreamFrame> frame) {
  if (frame->sync_flags & kSyncRepeated) {
    ++table.counters.repeated;
    return;
  }
  const std::uint32_t stream = frame->stream_id;
  if (stream != kLeftIrStream && stream != kRightIrStream) {
    publish_stream_frame(table, std::move(frame));
    return;
  }
  Queue& queue = stream == kLeftIrStream ? table.left_queue : table.right_queue;
  queue.push_back(std::move(frame));
  ++table.counters.gate_held;
  while (queue.size() > kPairingQueueCapacity) {
    queue.pop_front();
    ++table.counters.gate_overwritten;
  }
  if (publish_pair(table)) return;
  release_unpaired(table, table.left_queue, table.right_queue);
  release_unpaired(table, table.right_queue, table.left_queue);
}

}  // namespace live
