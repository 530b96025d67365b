// The preview table and its Left/Right IR pairing gate, fed with synthetic
// frames: the edge cases as a table, then a randomized run against the
// table's own bookkeeping.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/live_session/stream_table.h"

namespace live {
namespace {

// Builds a bare frame with only stream id, sync timestamp and flags set; the flags default to 1.
std::shared_ptr<const StreamFrame> frame(std::uint32_t stream, std::uint64_t timestamp, std::uint32_t flags = 1) {
  auto made = std::make_shared<StreamFrame>();
  made->stream_id = stream;
  made->sync_timestamp = timestamp;
  made->sync_flags = flags;
  return made;
}

// "L5" / "R5": newest of a stream after each step, as "stream:timestamp@token".
std::string newest(const StreamTable& table) {
  // Lists table.newest in map order as "stream:timestamp@token ", with a trailing space after each
  // entry. An empty table gives "".
  std::string out;
  for (const auto& [stream, slot] : table.newest) {
    out += std::to_string(stream) + ":" + std::to_string(slot.frame->sync_timestamp) + "@" +
           std::to_string(slot.token) + " ";
  }
  return out;
}

// One gate scenario: the (stream, timestamp) frames fed in order, then the expected newest string,
// left and right queue sizes, and pairs, unpaired and overwritten counters.
struct GateCase {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> frames;
  std::string newest;
  std::size_t left_queued, right_queued;
  std::uint64_t pairs, unpaired, overwritten;
};

TEST(PairingGate, EdgeCases) {
  // Streams 2 and 3 go through the left and right queues, while stream 1 is published at once.
  // Tokens count from 1 across all streams. In "frames in front of a pair", 3:5 is published alone
  // with token 1 and counted unpaired, then the pair takes tokens 2 and 3 and replaces it.
  const std::vector<GateCase> cases{
      {"a pair goes out together", {{2, 10}, {3, 10}}, "2:10@1 3:10@2 ", 0, 0, 1, 0, 0},
      {"a left frame is held for its partner", {{2, 10}}, "", 1, 0, 0, 0, 0},
      {"an old left frame goes out alone once the right side is newer",
       {{2, 10}, {3, 20}},
       "2:10@1 ",
       0,
       1,
       0,
       1,
       0},
      {"three unmatched left frames: the oldest goes out", {{2, 10}, {2, 20}, {2, 30}}, "2:10@1 ", 2, 0, 0, 1, 0},
      {"frames in front of a pair are dropped",
       {{3, 5}, {2, 10}, {3, 10}},
       "2:10@2 3:10@3 ",
       0,
       0,
       1,
       1,
       0},
      {"newer frames stay queued behind a pair", {{2, 10}, {2, 11}, {3, 10}}, "2:10@1 3:10@2 ", 1, 0, 1, 0, 0},
      {"depth is published directly", {{1, 7}}, "1:7@1 ", 0, 0, 0, 0, 0},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamTable table;
    for (auto [stream, timestamp] : c.frames) accept_stream_frame(table, frame(stream, timestamp));
    EXPECT_EQ(newest(table), c.newest);
    EXPECT_EQ(table.left_queue.size(), c.left_queued);
    EXPECT_EQ(table.right_queue.size(), c.right_queued);
    EXPECT_EQ(table.counters.pairs, c.pairs);
    EXPECT_EQ(table.counters.unpaired, c.unpaired);
    EXPECT_EQ(table.counters.gate_overwritten, c.overwritten);
  }
}

// Eight queued right frames plus the ninth: frame 1 counts as overwritten and frames 2–7 as
// unpaired, leaving 8 and 9 queued.
TEST(PairingGate, NinthRightFrameDropsTheOldestAndRepeatsNeverPublish) {
  // Through the gate a queue never holds more than three; a full queue is
  // set up directly to show the bound itself.
  StreamTable table;
  for (std::uint64_t t = 1; t <= 8; ++t) table.right_queue.push_back(frame(3, t));
  accept_stream_frame(table, frame(3, 9));
  EXPECT_EQ(table.counters.gate_overwritten, 1u);  // frame 1
  EXPECT_EQ(table.counters.unpaired, 6u);          // frames 2 to 7
  ASSERT_EQ(table.right_queue.size(), 2u);
  EXPECT_EQ(table.right_queue.front()->sync_timestamp, 8u);

  // Frames flagged repeated are only counted. Neither depth nor IR is published, and the gate
  // holds none of them.
  StreamTable repeats;
  accept_stream_frame(repeats, frame(1, 5, kSyncPresent | kSyncRepeated));
  accept_stream_frame(repeats, frame(2, 5, kSyncPresent | kSyncRepeated));
  EXPECT_TRUE(repeats.newest.empty());
  EXPECT_EQ(repeats.counters.repeated, 2u);
  EXPECT_EQ(repeats.counters.gate_held, 0u);
}

// One counter hands out tokens to every stream, so the publishes take 1, 2, 3 in order. Replacing
// a newest frame that was never handed out counts as stream_replaced. Once handed_out is set,
// replacing it does not count.
TEST(PublishStreamFrame, TokensInterleaveAcrossStreamsAndUnseenFramesCountAsReplaced) {
  StreamTable table;
  publish_stream_frame(table, frame(1, 1));
  publish_stream_frame(table, frame(2, 1));
  publish_stream_frame(table, frame(1, 2));
  EXPECT_EQ(table.newest.at(1).token, 3u);
  EXPECT_EQ(table.newest.at(2).token, 2u);
  EXPECT_EQ(table.counters.stream_replaced, 1u);
  table.newest.at(1).handed_out = true;
  publish_stream_frame(table, frame(1, 3));
  EXPECT_EQ(table.counters.stream_replaced, 1u);
  EXPECT_EQ(table.counters.stream_frames, 4u);
}

// A fixed seed makes the 200 runs of 200 steps reproducible.
TEST(PairingGate, RandomizedBookkeepingHolds) {
  std::mt19937_64 random(20261213);
  for (int run = 0; run < 200; ++run) {
    StreamTable table;
    std::uint64_t clock = 1;
    std::uint64_t last_token = 0;
    std::uint64_t published_ir = 0;
    for (int step = 0; step < 200; ++step) {
      clock += random() % 3;  // equal stamps sometimes: a left and right of one exposure
      const std::uint32_t stream = 1 + static_cast<std::uint32_t>(random() % 3);
      const std::uint64_t before = table.counters.stream_frames;
      const std::uint64_t pairs_before = table.counters.pairs;
      // Subtracting 0 or 1 lets stamps repeat or step back by one.
      accept_stream_frame(table, frame(stream, clock - random() % 2));
      ASSERT_LE(table.left_queue.size(), 8u);
      ASSERT_LE(table.right_queue.size(), 8u);
      for (const auto& [id, slot] : table.newest) ASSERT_LE(slot.token, table.counters.last_token);
      ASSERT_GE(table.counters.last_token, last_token);
      // Each published frame takes exactly one token, so token growth equals the frames published
      // in this step.
      ASSERT_EQ(table.counters.last_token - last_token, table.counters.stream_frames - before);
      last_token = table.counters.last_token;
      // A new pair publishes left and then right with equal stamps and consecutive tokens.
      if (table.counters.pairs != pairs_before) {
        ASSERT_EQ(table.newest.at(2).frame->sync_timestamp, table.newest.at(3).frame->sync_timestamp);
        ASSERT_EQ(table.newest.at(3).token, table.newest.at(2).token + 1);
      }
      if (stream != 1) published_ir += table.counters.stream_frames - before;
    }
    const auto& c = table.counters;
    // Every IR frame the gate held has left as half of a pair, gone out unpaired, been
    // overwritten, or is still queued.
    EXPECT_EQ(c.gate_held, 2 * c.pairs + c.unpaired + c.gate_overwritten + table.left_queue.size() +
                               table.right_queue.size());
    // Overwritten frames are never published, so published IR frames equal two per pair plus the
    // unpaired ones.
    EXPECT_EQ(published_ir, 2 * c.pairs + c.unpaired);
  }
}

}  // namespace
}  // namespace live
