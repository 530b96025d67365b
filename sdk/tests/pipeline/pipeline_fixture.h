// The simulated camera in real time (three reader threads need a clock that
// runs on its own), RAII holders for pipelines and frame sets, and small
// helpers to wait for sets and read the counters.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "stream/stream_fixture.h"
#include "tests/support/progress_wait.h"

namespace kvz::testing {

struct PipelineDeleter {
  void operator()(kvz_pipeline* pipeline) const { kvz_pipeline_destroy(pipeline); }
};
struct FramesetDeleter {
  void operator()(kvz_frameset* frameset) const { kvz_frameset_release(frameset); }
};
using PipelinePtr = std::unique_ptr<kvz_pipeline, PipelineDeleter>;
using FramesetPtr = std::unique_ptr<kvz_frameset, FramesetDeleter>;

// Interfaces of the default camera's functions.
inline constexpr std::uint8_t kDepthInterface = 0, kColourInterface = 2, kLeftInterface = 4, kRightInterface = 6;
// Every wait returns as soon as its answer comes; the bound only has to
// outlast a sanitizer build on a loaded machine.
inline constexpr std::uint32_t kWaitMs = 30000;

inline kvz_pipeline_config pipeline_config(kvz_stream_kind primary, std::uint32_t depth) {
  kvz_pipeline_config config = blank_record<kvz_pipeline_config>();
  config.primary_kind = primary;
  config.queue_depth = depth;
  return config;
}

// The first profile of `kind` in profile order (of `fps`, when not 0).
inline size_t first_profile_of(const kvz_device* device, kvz_stream_kind kind, std::uint32_t fps = 0) {
  for (size_t i = 0; i < kvz_device_get_profile_count(device); ++i) {
    kvz_stream_profile profile = blank_record<kvz_stream_profile>();
    if (kvz_device_get_stream_profile(device, i, &profile) == KVZ_STATUS_OK && profile.kind == kind &&
        (fps == 0 || profile.fps == fps))
      return i;
  }
  ADD_FAILURE() << "no profile of kind " << kind << " at " << fps << " fps";
  return SIZE_MAX;
}

class PipelineTest : public StreamTest {
protected:
  PipelineTest() : StreamTest(sim::WorldOptions{}) {}

  // Plugs the camera (after `change`) and creates a pipeline of the first
  // 30 fps profile of each role.
  PipelinePtr create(kvz_stream_kind primary = KVZ_STREAM_KIND_DEPTH, std::uint32_t depth = 16,
                     const std::function<void(sim::CameraConfig&)>& change = {}) {
    // Exact counts need every exposure delivered, however slowly the
    // readers run on a loaded machine.
    plug([&change](sim::CameraConfig& camera_config) {
      camera_config.lossless = true;
      if (change) change(camera_config);
    });
    kvz_context* raw = nullptr;
    EXPECT_EQ(kvz_context_create(&raw), KVZ_STATUS_OK) << kvz_get_last_error();
    ContextPtr context(raw);
    DevicePtr device = open_device();
    const kvz_pipeline_config settings = pipeline_config(primary, depth);
    kvz_pipeline* pipeline = nullptr;
    EXPECT_EQ(kvz_pipeline_create_with_profiles(context.get(), 0, first_profile_of(device.get(), primary, 30),
                                                first_profile_of(device.get(), KVZ_STREAM_KIND_LEFT_IR, 30),
                                                first_profile_of(device.get(), KVZ_STREAM_KIND_RIGHT_IR, 30),
                                                &settings, &pipeline),
              KVZ_STATUS_OK)
        << kvz_get_last_error();
    return PipelinePtr(pipeline);
  }

  PipelinePtr started(kvz_stream_kind primary = KVZ_STREAM_KIND_DEPTH, std::uint32_t depth = 16,
                      const std::function<void(sim::CameraConfig&)>& change = {}) {
    PipelinePtr pipeline = create(primary, depth, change);
    EXPECT_EQ(kvz_pipeline_start(pipeline.get()), KVZ_STATUS_OK) << kvz_get_last_error();
    return pipeline;
  }

  // The next frame set, waited for as long as the pipeline's counters move.
  static FramesetPtr next_set(kvz_pipeline* pipeline) {
    kvz_frameset* set = nullptr;
    kvz_status status = KVZ_STATUS_TIMEOUT;
    std::string error;
    const lq::testing::WaitOutcome outcome = lq::testing::wait_on_progress(
        [&] {
          status = kvz_pipeline_wait_for_frameset(pipeline, 10, &set);
          if (status != KVZ_STATUS_TIMEOUT) error = kvz_get_last_error();
          return status != KVZ_STATUS_TIMEOUT;
        },
        counters_of(pipeline), kPipelineLimits);
    EXPECT_TRUE(outcome) << outcome.stopped;
    EXPECT_EQ(status, KVZ_STATUS_OK) << error;
    return FramesetPtr(set);
  }

  static FramePtr member(const kvz_frameset* set, kvz_stream_kind kind) {
    kvz_frame* frame = nullptr;
    EXPECT_EQ(kvz_frameset_get_frame(set, kind, &frame), KVZ_STATUS_OK) << kvz_get_last_error();
    return FramePtr(frame);
  }

  static kvz_pipeline_statistics statistics(const kvz_pipeline* pipeline) {
    kvz_pipeline_statistics s = blank_record<kvz_pipeline_statistics>();
    EXPECT_EQ(kvz_pipeline_get_statistics(pipeline, &s), KVZ_STATUS_OK) << kvz_get_last_error();
    return s;
  }

  // Every counter together: it moves whenever the readers hand the pipeline
  // frames, however slowly, and stands still once they stop.
  static lq::testing::Progress counters_of(const kvz_pipeline* pipeline) {
    return {"the pipeline's counters (sets, refused and overflowing frames)", [pipeline] {
              const kvz_pipeline_statistics s = statistics(pipeline);
              return s.framesets_completed + s.rejected + s.repeated + s.duplicate + s.queue_overflow;
            }};
  }
  // Counters that stop for as long as a first frame may take, or that run
  // through 3000 steps (some 20 s of the camera) without the answer, mean the
  // pipeline is stuck.
  static constexpr lq::testing::ProgressLimits kPipelineLimits{.still = std::chrono::milliseconds(kWaitMs),
                                                               .budget = 3000};

  // Polls the counters until `done` holds, as long as they keep moving (the
  // caller's expectations then report what they reached).
  static kvz_pipeline_statistics statistics_once(const kvz_pipeline* pipeline,
                                                 const std::function<bool(const kvz_pipeline_statistics&)>& done) {
    kvz_pipeline_statistics s = statistics(pipeline);
    const lq::testing::WaitOutcome outcome = lq::testing::wait_on_progress(
        [&] {
          s = statistics(pipeline);
          return done(s);
        },
        counters_of(pipeline), kPipelineLimits);
    if (!outcome) ADD_FAILURE() << outcome.stopped;
    return s;
  }
};

}  // namespace kvz::testing
