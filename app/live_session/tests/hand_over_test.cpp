// The recording queue and the accuracy sampler as the acquisition thread
// feeds them.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/live_session/acquisition_worker.h"
#include "app/live_session/hand_over.h"

namespace live {
namespace {

// Builds a queue entry with no members, so only the id tells entries apart.
QueuedFrameSet entry(std::uint64_t id) { return QueuedFrameSet{{}, id}; }

TEST(RecordingQueue, ThirtyThirdSetDropsTheOldestAndAClosedQueueDropsUncounted) {
  RecordingQueue queue;
  // The ring holds 32 sets, so the 33rd push evicts id 1 and counts one drop.
  for (std::uint64_t id = 1; id <= 33; ++id) push_frame_set_bounded(queue, entry(id));
  EXPECT_EQ(queue.dropped.load(), 1u);
  {
    auto ring = queue.ring.lock();
    ASSERT_EQ((*ring)->size(), 32u);
    EXPECT_EQ((*ring)->front().frame_set_id, 2u);
    EXPECT_EQ((*ring)->back().frame_set_id, 33u);
  }
  // Once the queue is closed, a push is discarded without touching the ring or the drop counter.
  queue.closed = true;
  push_frame_set_bounded(queue, entry(34));
  EXPECT_EQ(queue.dropped.load(), 1u);
  EXPECT_EQ((*queue.ring.lock())->back().frame_set_id, 33u);
}

// A Depth16 frame whose pixel (x, y) holds y * 1000 + x.
StreamFrame depth_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride = 0) {
  StreamFrame frame;
  frame.stream_id = kDepthStream;
  frame.format_id = 1;
  frame.width = width;
  frame.height = height;
  frame.stride_bytes = stride;
  // A stride of 0 means packed rows of 2 bytes per pixel. For example, width 8 gives 16 bytes per
  // row.
  const std::uint32_t row = stride == 0 ? 2 * width : stride;
  frame.payload.assign(std::size_t{row} * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // For example, pixel x = 2, y = 3 holds 3002. Every value stays below 65536 for the heights
      // used here.
      const std::uint32_t value = y * 1000 + x;
      // The sample is stored little-endian, low byte first, which is how `sample` reads it back.
      frame.payload[y * row + 2 * x] = static_cast<std::uint8_t>(value);
      frame.payload[y * row + 2 * x + 1] = static_cast<std::uint8_t>(value >> 8);
    }
  }
  // The frame is marked as synced and given a nonzero timestamp, matching the frames the worker
  // hands over.
  frame.sync_flags = kSyncPresent;
  frame.sync_timestamp = 77;
  return frame;
}

std::uint16_t sample(const Bytes& bytes, std::size_t index) {
  return static_cast<std::uint16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

TEST(CutOutRoi, CopiesTheRowsOfTheRegion) {
  // The 8×6 frame has a 20-byte stride, so each row carries 4 bytes of padding. The ROI's x, y, w,
  // h of 2, 3, 3, 2 takes 3×2 samples. Packed, that is 12 bytes with no padding: rows y = 3 and y
  // = 4, columns 2 to 4.
  auto cut = cut_out_roi(depth_frame(8, 6, 20), Roi{2, 3, 3, 2});
  ASSERT_TRUE(cut.has_value()) << cut.error();
  ASSERT_EQ(cut->size(), 12u);
  EXPECT_EQ(sample(*cut, 0), 3002);
  EXPECT_EQ(sample(*cut, 2), 3004);
  EXPECT_EQ(sample(*cut, 3), 4002);
  EXPECT_EQ(sample(*cut, 5), 4004);
}

TEST(CutOutRoi, ChecksInOrderWithTheirTexts) {
  struct Case {
    Roi roi;
    std::uint32_t width, height, stride;
    std::size_t payload;  // 0: the frame's own
    const char* text;
  };
  // Values near 2^32 test that the bound arithmetic is not truncated to 32 bits. For example,
  // stride 0x80000000 × height 6 is 0x300000000, and its low 32 bits are 0.
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max() - 1;
  const std::vector<Case> cases{
      {{0, 0, 1, 2}, 8, 6, 0, 0, "roi outside the frame"},
      {{7, 0, 2, 2}, 8, 6, 0, 0, "roi outside the frame"},
      {{0, 6, 2, 2}, 8, 6, 0, 0, "roi outside the frame"},
      {{4, 0, 5, 2}, 8, 6, 0, 0, "roi does not fit the frame"},
      {{0, 3, 2, 4}, 8, 6, 0, 0, "roi does not fit the frame"},
      {{0, 0, 2, 2}, 8, 6, 14, 0, "depth frame geometry does not match its stride"},
      {{0, 0, 2, 2}, 8, 6, 0, 95, "depth frame geometry does not match its stride"},
      // near 2^32: in 32 bits x + w and h × stride wrap and pass
      {{big - 2, 0, 2, 2}, 8, 6, 0, 0, "roi outside the frame"},
      {{0, 0, big, 2}, 8, 6, 0, 0, "roi does not fit the frame"},
      {{0, 0, 2, 2}, 8, 6, 0x80000000u, 0, "depth frame geometry does not match its stride"},
  };
  for (const Case& c : cases) {
    // The frame is built packed, and then its stride is overwritten. Stride 14 is below 8 × 2 =
    // 16, and a payload of 95 bytes is one short of 96.
    StreamFrame frame = depth_frame(c.width, c.height);
    frame.stride_bytes = c.stride;
    if (c.payload) frame.payload.resize(c.payload);
    auto cut = cut_out_roi(frame, c.roi);
    // Reports the expected text if a case is wrongly accepted.
    ASSERT_FALSE(cut.has_value()) << c.text;
    EXPECT_EQ(cut.error(), c.text);
  }
}

TEST(AccuracySampler, StoresTheFirstErrorOnceAndCountsRepeatsApart) {
  // A ROI 9 samples wide does not fit the 8-wide frame, nor the 4-wide one fed next. Only the
  // first failure's text is kept.
  AccuracySampler sampler(Roi{0, 0, 9, 2});
  StreamFrame frame = depth_frame(8, 6);
  feed_accuracy_sampler(sampler, frame);
  feed_accuracy_sampler(sampler, depth_frame(4, 4));
  EXPECT_EQ(**sampler.error.lock(), "roi does not fit the frame (frame 8\u00d76 stride 0, ROI 0+0 9\u00d72)");
  // Marks the frame as a repeat. The sampler counts it in `duplicates` and not in `enqueued`. Both
  // earlier frames counted as enqueued even though cutting them out failed, so the queue stays
  // empty.
  frame.sync_flags = kSyncPresent | kSyncRepeated;
  feed_accuracy_sampler(sampler, frame);
  EXPECT_EQ(sampler.enqueued.load(), 2u);
  EXPECT_EQ(sampler.duplicates.load(), 1u);
  EXPECT_TRUE((*sampler.queue.lock())->empty());
}

TEST(AccuracySampler, SixtyFifthCutOutDropsTheOldest) {
  AccuracySampler sampler(Roi{0, 0, 2, 2});
  StreamFrame frame = depth_frame(4, 4);
  // The cut-out queue holds 64 entries, so the 65th evicts timestamp 1.
  for (std::uint64_t t = 1; t <= 65; ++t) {
    frame.sync_timestamp = t;
    feed_accuracy_sampler(sampler, frame);
  }
  auto queue = sampler.queue.lock();
  ASSERT_EQ((*queue)->size(), 64u);
  EXPECT_EQ((*queue)->front().sync_timestamp, 2u);
}

TEST(PublishSingleFrame, AClosedSamplerIsNotFedAndOnlyDepth16Is) {
  SessionShared shared;
  auto sampler = std::make_shared<AccuracySampler>(Roi{0, 0, 2, 2});
  **shared.accuracy_sampling.lock() = AccuracySamplingSlot{sampler, std::make_shared<AccuracyProgress>()};
  // Of the two frames published while the sampler is open, only the Depth16 one reaches it. The IR
  // frame is skipped.
  publish_single_frame(shared, std::make_shared<const StreamFrame>(depth_frame(4, 4)));
  StreamFrame infrared = depth_frame(4, 4);
  infrared.stream_id = kLeftIrStream;
  infrared.format_id = 2;
  publish_single_frame(shared, std::make_shared<const StreamFrame>(infrared));
  EXPECT_EQ(sampler.get()->enqueued.load(), 1u);
  (**shared.accuracy_sampling.lock())->sampler->closed = true;
  publish_single_frame(shared, std::make_shared<const StreamFrame>(depth_frame(4, 4)));
  EXPECT_EQ(sampler->enqueued.load(), 1u);
  EXPECT_EQ((*shared.stream_table.lock())->counters.stream_frames, 2u);
}

TEST(PublishFrameSet, PushesToTheRecordingAndCountsUndeliveredReplacements) {
  SessionShared shared;
  auto queue = std::make_shared<RecordingQueue>();
  **shared.recording_consumer.lock() = queue;
  // Set 5 is replaced by set 6 before anyone took it. That replacement is the one counted in
  // consumer_replaced.
  publish_frame_set(shared, {FrameSetMember{.payload = {1, 2}}}, 5);
  publish_frame_set(shared, {FrameSetMember{.payload = {3}}}, 6);
  (**shared.newest_frame_set.lock())->delivered = true;
  publish_frame_set(shared, {FrameSetMember{}}, 7);
  EXPECT_EQ((*shared.statistics.lock())->consumer_replaced, 1u);
  EXPECT_EQ((*queue->ring.lock())->size(), 3u);
  EXPECT_EQ((**shared.newest_frame_set.lock())->frame_set_id, 7u);
}

TEST(PoisonedParts, SkipThePartAndNeverTheThread) {
  SessionShared shared;
  // With these locks poisoned, each publish skips the matching step and returns normally. With
  // newest_frame_set poisoned, no replacement can be counted, so the counter stays 0.
  shared.stream_table.lock()->poison();
  shared.newest_frame_set.lock()->poison();
  shared.recording_consumer.lock()->poison();
  publish_single_frame(shared, std::make_shared<const StreamFrame>(depth_frame(4, 4)));
  publish_frame_set(shared, {FrameSetMember{}}, 5);
  EXPECT_EQ((*shared.statistics.lock())->consumer_replaced, 0u);
}

}  // namespace
}  // namespace live
