// Start, stop and wait from several threads at once, for the TSan run:
// waiters and a statistics reader keep calling while the pipeline is
// started and stopped over and over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pipeline/pipeline_fixture.h"

namespace kvz::testing {
namespace {

class PipelineStress : public PipelineTest {};

TEST_F(PipelineStress, StartStopAndWaitFromManyThreads) {
  // Every exposure delivered, the camera's streams in step: a reader slower
  // than the frame rate (TSan on a loaded machine) holds the camera back
  // instead of falling behind. The other streams then run at most the
  // driver's eight buffers ahead of it, so each role keeps more pending
  // frames than that and a late frame still finds its partners. With fewer,
  // or with a camera that drops what a slow reader misses, the slow
  // reader's frames come too late for the ones kept and no set completes.
  PipelinePtr pipeline = create(KVZ_STREAM_KIND_DEPTH, 16);
  kvz_pipeline* p = pipeline.get();
  std::atomic<bool> done{false};
  std::atomic<unsigned> sets{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      while (!done) {
        kvz_frameset* set = nullptr;
        const kvz_status status = kvz_pipeline_wait_for_frameset(p, 10, &set);
        if (status == KVZ_STATUS_OK) {
          ++sets;
          kvz_frame* frame = nullptr;
          if (kvz_frameset_get_frame(set, KVZ_STREAM_KIND_RIGHT_IR, &frame) == KVZ_STATUS_OK) kvz_frame_release(frame);
          kvz_frameset_release(set);
        } else if (status == KVZ_STATUS_BUSY) {
          std::this_thread::yield();
        }
      }
    });
  }
  callers.emplace_back([&] {
    while (!done) {
      kvz_frame* frame = nullptr;
      if (kvz_pipeline_wait_for_frame(p, 5, &frame) == KVZ_STATUS_OK) kvz_frame_release(frame);
      kvz_pipeline_statistics s = blank_record<kvz_pipeline_statistics>();
      EXPECT_EQ(kvz_pipeline_get_statistics(p, &s), KVZ_STATUS_OK);
    }
  });
  for (int cycle = 0; cycle < 12; ++cycle) {
    ASSERT_EQ(kvz_pipeline_start(p), KVZ_STATUS_OK) << kvz_get_last_error();
    EXPECT_EQ(kvz_pipeline_start(p), KVZ_STATUS_OK);  // already running
    std::this_thread::sleep_for(std::chrono::milliseconds(cycle % 3 == 0 ? 80 : 15));
    kvz_pipeline_stop(p);
  }
  // Under a loaded machine none of the short windows above may see a frame;
  // one last run that waits for the first set keeps the check off the clock.
  ASSERT_EQ(kvz_pipeline_start(p), KVZ_STATUS_OK) << kvz_get_last_error();
  const lq::testing::WaitOutcome first_set =
      lq::testing::wait_on_progress([&] { return sets.load() > 0; }, counters_of(p), kPipelineLimits);
  EXPECT_TRUE(first_set) << first_set.stopped;
  kvz_pipeline_stop(p);
  done = true;
  for (std::thread& caller : callers) caller.join();
  kvz_pipeline_statistics counts = blank_record<kvz_pipeline_statistics>();
  EXPECT_EQ(kvz_pipeline_get_statistics(p, &counts), KVZ_STATUS_OK);
  EXPECT_GT(sets.load(), 0u) << "sets completed " << counts.framesets_completed << ", rejected " << counts.rejected
                             << ", repeated " << counts.repeated << ", duplicate " << counts.duplicate
                             << ", overflow " << counts.queue_overflow << ", discarded at stop "
                             << counts.discarded_at_stop;
  pipeline.reset();
}

TEST_F(PipelineStress, AnUnplugUnderWaitersEndsInTheFailureAndAStop) {
  PipelinePtr pipeline = started(KVZ_STREAM_KIND_PSEUDO_COLOR, 4);
  kvz_pipeline* p = pipeline.get();
  std::atomic<bool> failed{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      // Whatever was queued first, the failure comes and then stays.
      for (;;) {
        kvz_status status;
        if (i == 0) {
          kvz_frame* frame = nullptr;
          status = kvz_pipeline_wait_for_frame(p, 50, &frame);
          kvz_frame_release(frame);
        } else {
          kvz_frameset* set = nullptr;
          status = kvz_pipeline_wait_for_frameset(p, 50, &set);
          kvz_frameset_release(set);
        }
        if (status == KVZ_STATUS_IO_ERROR) {
          failed = true;
          return;
        }
        EXPECT_TRUE(status == KVZ_STATUS_OK || status == KVZ_STATUS_TIMEOUT) << kvz_status_name(status);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  world.unplug(camera);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_TRUE(failed.load());
  kvz_pipeline_stop(p);
  kvz_frameset* set = nullptr;
  EXPECT_EQ(kvz_pipeline_wait_for_frameset(p, 0, &set), KVZ_STATUS_BUSY);
  pipeline.reset();
}

}  // namespace
}  // namespace kvz::testing
