// The whole pipeline on the simulated camera at 30 fps: frame sets of one
// exposure, scripted faults with exact counters, the queue bounds, stop and
// restart, and a camera unplugged mid-stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/pipeline_fixture.h"

namespace kvz::testing {
namespace {

class PipelineScenario : public PipelineTest {};

// 48 MHz device ticks between exposures at the fixture's 30 fps.
constexpr std::int64_t kTicksPerFrame = 48'000'000 / 30;

TEST_F(PipelineScenario, FrameSetsJoinTheFramesOfOneExposure) {
  for (kvz_stream_kind primary : {kvz_stream_kind{KVZ_STREAM_KIND_DEPTH}, kvz_stream_kind{KVZ_STREAM_KIND_PSEUDO_COLOR}}) {
    SCOPED_TRACE(kvz_stream_kind_name(primary));
    PipelinePtr pipeline = started(primary);
    std::uint64_t previous = 0;
    for (int i = 0; i < 6; ++i) {
      FramesetPtr set = next_set(pipeline.get());
      ASSERT_NE(set, nullptr);
      const std::uint64_t sync_id = kvz_frameset_get_sync_id(set.get());
      for (kvz_stream_kind kind : {primary, kvz_stream_kind{KVZ_STREAM_KIND_LEFT_IR}, kvz_stream_kind{KVZ_STREAM_KIND_RIGHT_IR}}) {
        FramePtr frame = member(set.get(), kind);
        EXPECT_EQ(info_of(frame.get()).profile.kind, kind);
        EXPECT_EQ(sync_of(frame.get()).device_timestamp, sync_id);
      }
      // Later exposures of the same grid (a loaded machine may skip some).
      if (i > 0) {
        const auto ticks = static_cast<std::uint64_t>(kTicksPerFrame);
        const std::uint64_t step = sync_id - previous;
        const std::uint64_t frames = (step + ticks / 2) / ticks;
        EXPECT_GE(frames, 1u);
        EXPECT_NEAR(static_cast<double>(step), static_cast<double>(frames * ticks), 1.0 + static_cast<double>(frames));
      }
      previous = sync_id;
    }
    // The other primary is not a member; the IR members are found whatever
    // the primary is.
    FramesetPtr set = next_set(pipeline.get());
    const kvz_stream_kind other =
        primary == KVZ_STREAM_KIND_DEPTH ? KVZ_STREAM_KIND_PSEUDO_COLOR : KVZ_STREAM_KIND_DEPTH;
    kvz_frame* frame = reinterpret_cast<kvz_frame*>(0x1);
    EXPECT_TRUE(fails_with(kvz_frameset_get_frame(set.get(), other, &frame), KVZ_STATUS_NOT_FOUND,
                           "requested stream is not a member of this FrameSet"));
    EXPECT_EQ(frame, nullptr);
    // Single frames of all three streams come from the frame queue.
    std::map<kvz_stream_kind, int> kinds;
    for (int i = 0; i < 100 && kinds.size() < 3; ++i) {
      kvz_frame* single = nullptr;
      ASSERT_EQ(kvz_pipeline_wait_for_frame(pipeline.get(), kWaitMs, &single), KVZ_STATUS_OK);
      ++kinds[info_of(FramePtr(single).get()).profile.kind];
    }
    EXPECT_EQ(kinds.size(), 3u);
    const kvz_pipeline_statistics s = statistics(pipeline.get());
    EXPECT_EQ(s.rejected + s.repeated + s.duplicate, 0u);
    pipeline.reset();
    world.unplug(camera);
  }
}

struct FaultCase {
  std::string name;
  std::function<void(sim::CameraConfig&)> change;
  std::uint64_t rejected, repeated;
};

TEST_F(PipelineScenario, ScriptedFaultsAreCountedExactly) {
  const std::vector<FaultCase> cases = {
      {"right IR frame 3 without clock entry or trailer",
       [](sim::CameraConfig& c) {
         sim::FunctionConfig& right = *sim::find_function(c, kRightInterface);
         right.capture.jpeg_trailer = false;
         right.metadata.missing = [](std::uint32_t sequence) { return sequence == 3; };
       },
       1, 0},
      {"left IR frames 4 and 9 repeat their predecessor's time",
       [](sim::CameraConfig& c) {
         sim::find_function(c, kLeftInterface)->metadata.repeat_pts = [](std::uint32_t s) { return s == 4 || s == 9; };
       },
       0, 2},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    PipelinePtr pipeline = started(KVZ_STREAM_KIND_DEPTH, 16, c.change);
    // Readers take their frames in order: once 12 sets are complete, every
    // faulty frame has been seen.
    const kvz_pipeline_statistics s =
        statistics_once(pipeline.get(), [](const auto& st) { return st.framesets_completed >= 12; });
    EXPECT_GE(s.framesets_completed, 12u);
    EXPECT_EQ(s.rejected, c.rejected);
    EXPECT_EQ(s.repeated, c.repeated);
    EXPECT_EQ(s.duplicate, 0u);
    pipeline.reset();
    world.unplug(camera);
  }
}

TEST_F(PipelineScenario, FramesWithoutAnySyncDataNeverMakeASet) {
  PipelinePtr pipeline = started(KVZ_STREAM_KIND_DEPTH, 16, [](sim::CameraConfig& c) {
    sim::FunctionConfig& right = *sim::find_function(c, kRightInterface);
    right.capture.jpeg_trailer = false;
    right.metadata.present = false;
  });
  const kvz_pipeline_statistics s = statistics_once(pipeline.get(), [](const auto& st) { return st.rejected >= 6; });
  EXPECT_GE(s.rejected, 6u);
  EXPECT_EQ(s.framesets_completed, 0u);
}

TEST_F(PipelineScenario, AKeyThatComesBackIsADuplicate) {
  PipelinePtr pipeline = started();
  for (int i = 0; i < 3; ++i) ASSERT_NE(next_set(pipeline.get()), nullptr);
  // The right camera's clock jumps back two frames: its next two frames
  // carry the keys of sets already made, then it pairs again, two behind.
  world.update(camera, [](sim::CameraConfig& c) {
    sim::find_function(c, kRightInterface)->metadata.pts_skew_ticks = -2 * kTicksPerFrame;
  });
  // Sets may still complete from right frames read before the jump (a
  // lagging reader catches up in a burst), so wait for the duplicates
  // themselves, then for six more sets to show that no third one comes.
  const kvz_pipeline_statistics jumped =
      statistics_once(pipeline.get(), [](const auto& st) { return st.duplicate >= 2; });
  const kvz_pipeline_statistics s = statistics_once(
      pipeline.get(), [&](const auto& st) { return st.framesets_completed >= jumped.framesets_completed + 6; });
  EXPECT_GE(s.framesets_completed, jumped.framesets_completed + 6);
  EXPECT_EQ(s.duplicate, 2u);
  EXPECT_EQ(s.repeated + s.rejected, 0u);
}

TEST_F(PipelineScenario, UntakenFramesAndSetsOverflowTheirBoundedQueues) {
  // As deep as a pipeline goes, so a reader running behind the others (up to
  // 2.1 s of frames, on a loaded machine) never pushes a waiting frame out
  // of its pending queue: that drop is silent and would break the count
  // below. 48 was once not enough for two pinned cores under AddressSanitizer.
  constexpr std::uint32_t kDepth = 64;
  PipelinePtr pipeline = started(KVZ_STREAM_KIND_DEPTH, kDepth);
  statistics_once(pipeline.get(), [](const auto& st) { return st.framesets_completed >= kDepth + 4; });
  kvz_pipeline_stop(pipeline.get());
  const kvz_pipeline_statistics s = statistics(pipeline.get());
  ASSERT_GE(s.framesets_completed, kDepth + 4);
  // Every accepted frame either made a set or was still waiting at the
  // stop; of each kind's frames and of the sets, all but kDepth fell out.
  EXPECT_EQ(s.queue_overflow, 4 * s.framesets_completed + s.discarded_at_stop - 4 * kDepth)
      << "sets " << s.framesets_completed << ", discarded " << s.discarded_at_stop;
}

TEST_F(PipelineScenario, StopReleasesWaitingFramesAndTheStoppedPipelineStartsAgain) {
  constexpr std::uint32_t kDepth = 4;
  PipelinePtr pipeline = create(KVZ_STREAM_KIND_DEPTH, kDepth);
  world.set_stalled(camera, kRightInterface, true);
  ASSERT_EQ(kvz_pipeline_start(pipeline.get()), KVZ_STATUS_OK) << kvz_get_last_error();
  // Depth and left frames pile up waiting for a right partner that never
  // comes; their pending queues hold kDepth each.
  std::map<kvz_stream_kind, unsigned> seen;
  while (seen[KVZ_STREAM_KIND_DEPTH] <= kDepth || seen[KVZ_STREAM_KIND_LEFT_IR] <= kDepth) {
    kvz_frame* frame = nullptr;
    ASSERT_EQ(kvz_pipeline_wait_for_frame(pipeline.get(), kWaitMs, &frame), KVZ_STATUS_OK) << kvz_get_last_error();
    ++seen[info_of(FramePtr(frame).get()).profile.kind];
  }
  kvz_pipeline_stop(pipeline.get());
  kvz_pipeline_statistics s = statistics(pipeline.get());
  EXPECT_EQ(s.discarded_at_stop, 2 * kDepth);
  EXPECT_EQ(s.framesets_completed, 0u);
  kvz_frameset* set = nullptr;
  EXPECT_TRUE(fails_with(kvz_pipeline_wait_for_frameset(pipeline.get(), kWaitMs, &set), KVZ_STATUS_BUSY,
                         "strict pipeline is not started"));

  world.set_stalled(camera, kRightInterface, false);
  ASSERT_EQ(kvz_pipeline_start(pipeline.get()), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_NE(next_set(pipeline.get()), nullptr);
  kvz_pipeline_stop(pipeline.get());
  // Counters keep their values over a restart.
  s = statistics(pipeline.get());
  EXPECT_GE(s.discarded_at_stop, 2 * kDepth);
  EXPECT_GE(s.framesets_completed, 1u);
}

TEST_F(PipelineScenario, APollOrAStopEndsAWaitWithNothingToTake) {
  PipelinePtr pipeline = create();
  for (std::uint8_t function : {kDepthInterface, kLeftInterface, kRightInterface})
    world.set_stalled(camera, function, true);
  ASSERT_EQ(kvz_pipeline_start(pipeline.get()), KVZ_STATUS_OK) << kvz_get_last_error();
  kvz_frameset* set = nullptr;
  EXPECT_TRUE(fails_with(kvz_pipeline_wait_for_frameset(pipeline.get(), 0, &set), KVZ_STATUS_TIMEOUT,
                         "timed out waiting for a complete device-synchronized FrameSet"));
  kvz_frame* frame = nullptr;
  EXPECT_TRUE(fails_with(kvz_pipeline_wait_for_frame(pipeline.get(), 20, &frame), KVZ_STATUS_TIMEOUT,
                         "timed out waiting for a stream frame"));
  // A waiter with a long time-out is woken by the stop.
  kvz_status waited = KVZ_STATUS_OK;
  std::thread waiter([&] {
    kvz_frameset* out = nullptr;
    waited = kvz_pipeline_wait_for_frameset(pipeline.get(), 60'000, &out);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kvz_pipeline_stop(pipeline.get());
  waiter.join();
  EXPECT_EQ(waited, KVZ_STATUS_BUSY);
}

TEST_F(PipelineScenario, AnUnpluggedCameraFailsEveryWaitUntilStop) {
  PipelinePtr pipeline = started();
  for (int i = 0; i < 3; ++i) ASSERT_NE(next_set(pipeline.get()), nullptr);
  world.unplug(camera);
  // What was queued before the failure is still handed out; then the
  // failure, again and again.
  kvz_status status = KVZ_STATUS_OK;
  for (int i = 0; i < 64 && status == KVZ_STATUS_OK; ++i) {
    kvz_frameset* set = nullptr;
    status = kvz_pipeline_wait_for_frameset(pipeline.get(), kWaitMs, &set);
    kvz_frameset_release(set);
  }
  const char* set_failed = "native stream failed while waiting for a strict FrameSet";
  EXPECT_TRUE(fails_with(status, KVZ_STATUS_IO_ERROR, set_failed));
  for (int i = 0; i < 3; ++i) {
    kvz_frameset* set = nullptr;
    EXPECT_TRUE(fails_with(kvz_pipeline_wait_for_frameset(pipeline.get(), 0, &set), KVZ_STATUS_IO_ERROR, set_failed));
  }
  // Start changes nothing while the failure stands.
  EXPECT_EQ(kvz_pipeline_start(pipeline.get()), KVZ_STATUS_OK);
  kvz_frame* frame = nullptr;
  do {
    kvz_frame_release(frame);
    frame = nullptr;
    status = kvz_pipeline_wait_for_frame(pipeline.get(), kWaitMs, &frame);
  } while (status == KVZ_STATUS_OK);
  EXPECT_TRUE(fails_with(status, KVZ_STATUS_IO_ERROR, "native stream failed while waiting for a frame"));

  kvz_pipeline_stop(pipeline.get());
  kvz_frameset* set = nullptr;
  EXPECT_TRUE(fails_with(kvz_pipeline_wait_for_frameset(pipeline.get(), 0, &set), KVZ_STATUS_BUSY,
                         "strict pipeline is not started"));
}

}  // namespace
}  // namespace kvz::testing
