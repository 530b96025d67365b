/*
 * Covers the handover from acquisition to its consumers. push_frame_set_bounded appends frame sets
 * to a capped ring that drops its oldest entry when full. For the sampler, cut_out_roi copies a
 * Depth16 region row by row, and feed_accuracy_sampler queues that copy in a second capped queue.
 */
#include "app/live_session/hand_over.h"

#include <cstring>
#include <expected>

#include <fmt/format.h>

namespace live {

void push_frame_set_bounded(RecordingQueue& queue, QueuedFrameSet entry) {
  // The closed flag is checked before taking the lock, so a closed queue costs no locking.
  if (queue.closed.load(std::memory_order_acquire)) return;
  auto ring = queue.ring.lock();
  if (!ring) return;
  // With capacity 32, the 33rd push drops the oldest entry and increments dropped.
  if ((*ring)->size() >= kRecordingQueueCapacity) {
    (*ring)->pop_front();
    queue.dropped.fetch_add(1, std::memory_order_relaxed);
  }
  (*ring)->push_back(std::move(entry));
}

std::expected<Bytes, std::string> cut_out_roi(const StreamFrame& frame, const Roi& roi) {
  const std::uint32_t w = frame.width, h = frame.height;
  // These checks leave at least two columns and two rows from the region's origin to the frame's
  // edge.
  if (roi.height < 2 || roi.width < 2 || roi.left >= w || roi.top >= h || w - roi.left < 2 || h - roi.top < 2) {
    return std::unexpected(std::string("roi outside the frame"));
  }
  // Subtracting after the origin checks cannot underflow, because left < w and top < h.
  if (roi.width > w - roi.left || roi.height > h - roi.top) {
    return std::unexpected(std::string("roi does not fit the frame"));
  }
  // 64-bit throughout: in 32 bits a stride near 2^31 wraps the products and
  // a "passing" check would read outside the payload.
  const std::uint64_t stride = frame.stride_bytes == 0 ? 2ull * w : frame.stride_bytes;
  // A stride of zero falls back to tightly packed rows of 2 × w bytes.
  if (stride < 2ull * w || frame.payload.size() < std::uint64_t{h} * stride) {
    return std::unexpected(std::string("depth frame geometry does not match its stride"));
  }
  const std::size_t row_bytes = 2ull * roi.width;
  Bytes out(row_bytes * roi.height);
  for (std::uint64_t r = 0; r < roi.height; ++r) {
    // For example, with top 10, left 5 and stride 1280, row r starts at (10 + r) × 1280 + 10.
    const std::uint64_t offset = (std::uint64_t{roi.top} + r) * stride + 2ull * roi.left;
    std::memcpy(out.data() + r * row_bytes, frame.payload.data() + offset, row_bytes);
  }
  return out;
}

void feed_accuracy_sampler(AccuracySampler& sampler, const StreamFrame& frame) {
  // Repeated frames are counted as duplicates and never reach the queue.
  if (frame.sync_flags & kSyncRepeated) {
    sampler.duplicates.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  sampler.enqueued.fetch_add(1, std::memory_order_relaxed);
  auto cut = cut_out_roi(frame, sampler.roi);
  if (!cut) {
    // Only the first failure is kept, and the frame is still counted as enqueued.
    if (auto error = sampler.error.lock(); error && !(*error)->has_value()) {
      **error = fmt::format("{} (frame {}\u00d7{} stride {}, ROI {}+{} {}\u00d7{})", cut.error(), frame.width,
                            frame.height, frame.stride_bytes, sampler.roi.left, sampler.roi.top, sampler.roi.width,
                            sampler.roi.height);
    }
    return;
  }
  auto queue = sampler.queue.lock();
  if (!queue) return;
  // Unlike the recording queue, this drop of the oldest frame is not counted.
  if ((*queue)->size() >= kSamplerQueueCapacity) (*queue)->pop_front();
  (*queue)->push_back(RoiFrame{std::move(*cut), frame.sync_timestamp});
}

}  // namespace live
