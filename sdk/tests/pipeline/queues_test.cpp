// The pipeline's queue steps driven by scripted frames: every counter and
// every assembled set is exact, with no threads and no device.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/pipeline_queues.h"
#include "stream/frame.h"

namespace kvz {
namespace {

// Each value except `usable` makes make_frame spoil one part of the frame's sync record.
enum class Sync { usable, repeated, short_record, wrong_version, no_clock, absent };

// One frame as a reader would hand it over.
struct Arrival {
  // The reader index the frame arrives on: 0 for the primary, 1 for left IR and 2 for right IR.
  // Scripts may send a kind that does not belong to that role.
  std::size_t role;
  kvz_stream_kind kind;
  std::uint64_t key;
  Sync sync = Sync::usable;
};

constexpr kvz_stream_kind D = KVZ_STREAM_KIND_DEPTH, L = KVZ_STREAM_KIND_LEFT_IR, R = KVZ_STREAM_KIND_RIGHT_IR,
                          P = KVZ_STREAM_KIND_PSEUDO_COLOR;

// A bare heap frame carrying only what the queues read: its kind and sync record. It is handed
// straight to take_in_pipeline_frame, and the test keeps no pointer to it.
kvz_frame* make_frame(const Arrival& arrival) {
  auto* frame = new kvz_frame;
  frame->info.profile.kind = arrival.kind;
  // A usable record: current size and version, the key as time stamp, a 48 MHz clock and flags 1.
  // The cases below change one field each; flags 3 is what the "repeated time stamp" script counts
  // as repeated.
  frame->sync = {sizeof(kvz_frame_sync_metadata), KVZ_ABI_VERSION, arrival.key, 48'000'000u, 1u};
  switch (arrival.sync) {
    case Sync::usable: break;
    case Sync::repeated: frame->sync.flags = 3u; break;
    case Sync::short_record: frame->sync.struct_size = 16; break;
    case Sync::wrong_version: frame->sync.abi_version = 2; break;
    case Sync::no_clock: frame->sync.clock_hz = 0; break;
    case Sync::absent: frame->sync = {}; break;
  }
  return frame;
}

struct Counts {
  std::uint64_t completed = 0, rejected = 0, repeated = 0, duplicate = 0, overflow = 0;
};

struct Script {
  std::string name;
  kvz_stream_kind primary = D;
  std::uint32_t depth = 4;
  std::vector<Arrival> arrivals;
  Counts counts;
  std::vector<std::uint64_t> sets;  // sync ids in queue order
  std::uint64_t discarded = 0;      // pending frames released by the clear
};

TEST(PipelineQueues, ScriptedArrivalsGiveExactCountersAndSets) {
  // Worked example, "completed keys remember only the queue depth" at depth 2: sets 1, 2 and 3
  // complete, and the set queue keeps {2, 3} after one drop. The frame queue keeps two frames per
  // kind, so it drops two depth frames and one each of left and right, for 5 overflows in all.
  // Only keys 2 and 3 are remembered, so the late depth key 1 is not a duplicate; it waits
  // pending, and the clear discards it.
  const std::vector<Script> scripts = {
      {"one exposure", D, 4, {{0, D, 7}, {1, L, 7}, {2, R, 7}}, {1, 0, 0, 0, 0}, {7}, 0},
      {"members in any order", D, 4, {{2, R, 7}, {0, D, 7}, {1, L, 7}}, {1, 0, 0, 0, 0}, {7}, 0},
      {"pseudo-colour primary", P, 4, {{0, P, 7}, {1, L, 7}, {2, R, 7}}, {1, 0, 0, 0, 0}, {7}, 0},
      {"pseudo-colour on a depth pipeline", D, 4, {{0, P, 7}, {1, L, 7}, {2, R, 7}}, {0, 1, 0, 0, 0}, {}, 2},
      {"kind of another role", D, 4, {{0, L, 7}, {1, R, 7}, {2, L, 7}}, {0, 3, 0, 0, 0}, {}, 0},
      {"unusable sync records",
       D,
       4,
       {{0, D, 1, Sync::short_record},
        {0, D, 2, Sync::wrong_version},
        {1, L, 3, Sync::no_clock},
        {2, R, 4, Sync::absent}},
       {0, 4, 0, 0, 0},
       {},
       0},
      {"repeated time stamp", D, 4, {{0, D, 7}, {0, D, 7, Sync::repeated}, {1, L, 7}, {2, R, 7}}, {1, 0, 1, 0, 0},
       {7}, 0},
      {"key already waiting", D, 4, {{1, L, 7}, {1, L, 7}}, {0, 0, 0, 1, 0}, {}, 1},
      {"key of a completed set", D, 4, {{0, D, 7}, {1, L, 7}, {2, R, 7}, {0, D, 7}, {2, R, 7}}, {1, 0, 0, 2, 0},
       {7}, 0},
      {"completed keys remember only the queue depth",
       D,
       2,
       {{0, D, 1}, {1, L, 1}, {2, R, 1}, {0, D, 2}, {1, L, 2}, {2, R, 2}, {0, D, 3}, {1, L, 3}, {2, R, 3},
        {0, D, 1}},
       // Frame queue: a third frame of each kind and the late depth frame;
       // frame-set queue: the first set.
       {3, 0, 0, 0, 5},
       {2, 3},
       1},
      {"oldest primary with both partners first",
       D,
       4,
       {{0, D, 1}, {0, D, 2}, {1, L, 2}, {2, R, 2}, {1, L, 1}, {2, R, 1}},
       {2, 0, 0, 0, 0},
       {2, 1},
       0},
      {"unmatched frames pushed out of a full pending queue",
       D,
       2,
       {{0, D, 1}, {0, D, 2}, {0, D, 3}, {1, L, 1}, {2, R, 1}},
       {0, 0, 0, 0, 1},
       {},
       4},
      {"full frame-set queue drops its oldest",
       D,
       1,
       {{0, D, 1}, {1, L, 1}, {2, R, 1}, {0, D, 2}, {1, L, 2}, {2, R, 2}},
       // The frame queue holds one frame per kind: 3 frame drops, 1 set drop.
       {2, 0, 0, 0, 4},
       {2},
       0},
  };
  // Another trace, "oldest primary with both partners first": D1 and D2 wait; L2 and R2 complete
  // set 2; L1 and R1 then complete set 1 with the still-pending D1. Sets come out as {2, 1}.
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    PipelineQueues queues(script.primary, script.depth);
    // Each frame goes in one at a time, with no threads, so the counters after the loop are exact
    // rather than lower bounds.
    for (const Arrival& arrival : script.arrivals) take_in_pipeline_frame(queues, arrival.role, make_frame(arrival));
    const kvz_pipeline_statistics& s = queues.statistics;
    EXPECT_EQ(s.framesets_completed, script.counts.completed);
    EXPECT_EQ(s.rejected, script.counts.rejected);
    EXPECT_EQ(s.repeated, script.counts.repeated);
    EXPECT_EQ(s.duplicate, script.counts.duplicate);
    EXPECT_EQ(s.queue_overflow, script.counts.overflow);
    std::vector<std::uint64_t> sets;
    // The set queue is iterated oldest first, matching the order of `Script::sets`.
    for (const kvz_frameset* set : queues.framesets) {
      sets.push_back(set->sync_id);
      EXPECT_EQ(set->primary_kind, script.primary);
      // Member slots are fixed by role (primary, left, right), whatever order the frames arrived
      // in.
      EXPECT_EQ(set->members[0]->info.profile.kind, script.primary);
      EXPECT_EQ(set->members[1]->info.profile.kind, L);
      EXPECT_EQ(set->members[2]->info.profile.kind, R);
      for (const kvz_frame* member : set->members) EXPECT_EQ(member->sync.device_timestamp, set->sync_id);
    }
    EXPECT_EQ(sets, script.sets);
    // Clearing releases what the queues hold and counts each frame still waiting for partners in
    // discarded_at_stop.
    clear_pipeline_queues(queues);
    EXPECT_EQ(queues.statistics.discarded_at_stop, script.discarded);
  }
}

TEST(PipelineQueues, FrameQueueKeepsTheNewestOfEachKind) {
  PipelineQueues queues(D, 2);
  // With depth 2, depth keys 1 and 2 are pushed out by 3 and 4, giving 2 overflows. Left key 9
  // then joins; the depth drops never touch another kind's share.
  for (std::uint64_t key = 1; key <= 4; ++key) take_in_pipeline_frame(queues, 0, make_frame({0, D, key}));
  take_in_pipeline_frame(queues, 1, make_frame({1, L, 9}));
  std::vector<std::uint64_t> keys;
  for (const kvz_frame* frame : queues.frames) keys.push_back(frame->sync.device_timestamp);
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{3, 4, 9}));
  EXPECT_EQ(queues.statistics.queue_overflow, 2u);
}

TEST(PipelineQueues, AQueuedFrameIsSharedByTheFrameQueueAndItsSet) {
  PipelineQueues queues(D, 4);
  kvz_frame* depth = make_frame({0, D, 5});
  // The test's own reference keeps the frame alive, so its reference count can be read after the
  // queues let it go.
  depth->references.fetch_add(1);  // the test's own hold
  take_in_pipeline_frame(queues, 0, depth);
  take_in_pipeline_frame(queues, 1, make_frame({1, L, 5}));
  take_in_pipeline_frame(queues, 2, make_frame({2, R, 5}));
  ASSERT_EQ(queues.framesets.size(), 1u);
  EXPECT_EQ(depth->references.load(), 3u);  // test, frame queue, set
  clear_pipeline_queues(queues);
  EXPECT_EQ(depth->references.load(), 1u);
  release_frame(depth);
}

}  // namespace
}  // namespace kvz
