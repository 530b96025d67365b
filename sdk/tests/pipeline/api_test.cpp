// Creation and argument checks of the strict pipeline, profile choice, the
// refused calls of a pipeline that is not running, and a start that fails
// part-way.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "pipeline/pipeline_fixture.h"

namespace kvz::testing {
namespace {

// Adds nothing to PipelineTest and only gives these tests their own suite name; plug, open_device,
// create and the waits come from the fixture.
class PipelineApi : public PipelineTest {};


TEST_F(PipelineApi, CreationRefusesBadArguments) {
  plug();
  // The immediately invoked lambda keeps the raw pointer out of the test's scope, so only the
  // owning ContextPtr is left to use.
  ContextPtr context = [] {
    kvz_context* raw = nullptr;
    EXPECT_EQ(kvz_context_create(&raw), KVZ_STATUS_OK);
    return ContextPtr(raw);
  }();
  kvz_context* ctx = context.get();
  kvz_pipeline* out = reinterpret_cast<kvz_pipeline*>(0x1);
  const kvz_pipeline_config good = pipeline_config(KVZ_STREAM_KIND_DEPTH, 16);
  // Copies the accepted configuration and changes one field, so each bad record differs from
  // `good` in exactly that field and its refusal can only come from it.
  const auto with = [&](auto change) {
    kvz_pipeline_config changed = good;
    change(changed);
    return changed;
  };
  // The refused depths 0 and 65 sit just outside what these tests accept; the scenario tests run
  // as deep as 64.
  const kvz_pipeline_config depth_0 = with([](auto& c) { c.queue_depth = 0; });
  const kvz_pipeline_config depth_65 = with([](auto& c) { c.queue_depth = 65; });
  // Left IR is a partner role, never a primary; only depth and pseudo-colour are used as primaries
  // elsewhere.
  const kvz_pipeline_config left_primary = with([](auto& c) { c.primary_kind = KVZ_STREAM_KIND_LEFT_IR; });
  // A declared size too small for the record is refused rather than partly read.
  const kvz_pipeline_config short_record = with([](auto& c) { c.struct_size = 12; });
  const kvz_pipeline_config version_2 = with([](auto& c) { c.abi_version = 2; });
  // Every configuration check, the null context included, shares one last-error text, so a row
  // cannot tell which check fired, only that one did.
  const char* invalid = "invalid strict pipeline configuration";
  DevicePtr device = open_device();
  const size_t depth_profile = first_profile_of(device.get(), KVZ_STREAM_KIND_DEPTH);
  const size_t colour_profile = first_profile_of(device.get(), KVZ_STREAM_KIND_PSEUDO_COLOR);
  // The profile count is the first index past the end, so `beyond` is the smallest out-of-range
  // profile index.
  const size_t beyond = kvz_device_get_profile_count(device.get());
  // Each row is a case name, the call, the status it must return and the last-error text it must
  // leave. The profile rows show the check order: an index past the end is NOT_FOUND, while an
  // existing profile of the wrong kind for its role is INVALID_ARGUMENT. SIZE_MAX in the last row
  // stands for the roles whose profile is not given.
  expect_all_refused({
      {"null output", [&] { return kvz_pipeline_create(ctx, 0, &good, nullptr); }, KVZ_STATUS_INVALID_ARGUMENT,
       "output pipeline is null"},
      {"null context", [&] { return kvz_pipeline_create(nullptr, 0, &good, &out); }, KVZ_STATUS_INVALID_ARGUMENT,
       invalid},
      {"null configuration", [&] { return kvz_pipeline_create(ctx, 0, nullptr, &out); }, KVZ_STATUS_INVALID_ARGUMENT,
       invalid},
      {"queue depth 0", [&] { return kvz_pipeline_create(ctx, 0, &depth_0, &out); }, KVZ_STATUS_INVALID_ARGUMENT,
       invalid},
      {"queue depth 65", [&] { return kvz_pipeline_create(ctx, 0, &depth_65, &out); }, KVZ_STATUS_INVALID_ARGUMENT,
       invalid},
      {"primary kind 2", [&] { return kvz_pipeline_create(ctx, 0, &left_primary, &out); },
       KVZ_STATUS_INVALID_ARGUMENT, invalid},
      {"short record", [&] { return kvz_pipeline_create(ctx, 0, &short_record, &out); }, KVZ_STATUS_INVALID_ARGUMENT,
       invalid},
      {"version 2", [&] { return kvz_pipeline_create(ctx, 0, &version_2, &out); }, KVZ_STATUS_INVALID_ARGUMENT,
       invalid},
      {"device index", [&] { return kvz_pipeline_create(ctx, 1, &good, &out); }, KVZ_STATUS_NOT_FOUND,
       "pipeline device index is outside the current enumeration"},
      {"profile index", [&] { return kvz_pipeline_create_with_primary(ctx, 0, beyond, &good, &out); },
       KVZ_STATUS_NOT_FOUND, "selected pipeline profile index is outside the current device"},
      {"colour profile as depth primary",
       [&] { return kvz_pipeline_create_with_primary(ctx, 0, colour_profile, &good, &out); },
       KVZ_STATUS_INVALID_ARGUMENT, "selected pipeline profile does not match its strict role"},
      {"depth profile as left IR",
       [&] { return kvz_pipeline_create_with_profiles(ctx, 0, SIZE_MAX, depth_profile, SIZE_MAX, &good, &out); },
       KVZ_STATUS_INVALID_ARGUMENT, "selected pipeline profile does not match its strict role"},
  });
  // Proves that refusals after the first one cleared the caller's pointer and did not leave the
  // 0x1 marker in it.
  EXPECT_EQ(out, nullptr);
}

TEST_F(PipelineApi, ARoleWithoutAnyProfileIsNotFound) {
  // Depth alone makes a camera; a pseudo-colour pipeline then has no primary.
  plug([](sim::CameraConfig& c) {
    // Drops the colour function, so the device lists depth and IR profiles but nothing of
    // pseudo-colour kind.
    std::erase_if(c.functions, [](auto& f) { return f.interface_number == kColourInterface; });
  });
  kvz_context* raw = nullptr;
  ASSERT_EQ(kvz_context_create(&raw), KVZ_STATUS_OK);
  ContextPtr context(raw);
  // With no profile indices given, the pipeline must pick a primary of this kind itself. None
  // exists, so creation is NOT_FOUND rather than an argument error.
  const kvz_pipeline_config settings = pipeline_config(KVZ_STREAM_KIND_PSEUDO_COLOR, 4);
  kvz_pipeline* out = nullptr;
  EXPECT_TRUE(fails_with(kvz_pipeline_create(context.get(), 0, &settings, &out), KVZ_STATUS_NOT_FOUND,
                         "required strict pipeline stream is unavailable"));
}

// A pipeline of the automatically chosen profiles, started.
PipelinePtr automatic_pipeline(kvz_stream_kind primary) {
  kvz_context* raw = nullptr;
  EXPECT_EQ(kvz_context_create(&raw), KVZ_STATUS_OK);
  // The context is destroyed when this function returns, while the pipeline is handed back and
  // used. Callers therefore expect a pipeline to work without its context.
  ContextPtr context(raw);
  const kvz_pipeline_config settings = pipeline_config(primary, 4);
  kvz_pipeline* created = nullptr;
  EXPECT_EQ(kvz_pipeline_create(context.get(), 0, &settings, &created), KVZ_STATUS_OK) << kvz_get_last_error();
  PipelinePtr pipeline(created);
  // Skips the start when creation failed, so the caller's ASSERT_TRUE reports the real failure
  // instead of a second one from a null start.
  if (pipeline) {
    EXPECT_EQ(kvz_pipeline_start(pipeline.get()), KVZ_STATUS_OK) << kvz_get_last_error();
  }
  return pipeline;
}

TEST_F(PipelineApi, AutomaticChoiceTakesTheFirstProfileOfEachKind) {
  plug();
  PipelinePtr pipeline = automatic_pipeline(KVZ_STREAM_KIND_PSEUDO_COLOR);
  ASSERT_TRUE(pipeline);
  DevicePtr device = open_device();
  FramesetPtr set = next_set(pipeline.get());
  // Depth is not listed because it is not a member when pseudo-colour is the primary. The two IR
  // roles are chosen automatically just as the primary is.
  for (kvz_stream_kind kind : {KVZ_STREAM_KIND_PSEUDO_COLOR, KVZ_STREAM_KIND_LEFT_IR, KVZ_STREAM_KIND_RIGHT_IR}) {
    SCOPED_TRACE(kvz_stream_kind_name(kind));
    kvz_stream_profile first = blank_record<kvz_stream_profile>();
    ASSERT_EQ(kvz_device_get_stream_profile(device.get(), first_profile_of(device.get(), kind), &first),
              KVZ_STATUS_OK);
    // Only kind, format, width and fps are compared against the device's first profile of that
    // kind.
    const kvz_frame_info info = info_of(member(set.get(), kind).get());
    EXPECT_EQ(info.profile.kind, first.kind);
    EXPECT_EQ(info.profile.format, first.format);
    EXPECT_EQ(info.profile.width, first.width);
    EXPECT_EQ(info.profile.fps, first.fps);
  }
}

// A device that lists a depth mode of width or height 0 (it sorts first)
// still gives the automatic pipeline a real mode.
TEST_F(PipelineApi, AutomaticChoiceSkipsModesOfSizeZero) {
  plug([](sim::CameraConfig& c) {
    sim::find_function(c, kDepthInterface)->formats[0] = sim::discrete_format(
        sim::fourcc('Y', '1', '6', ' '), "16-bit Greyscale", 0, {{0, 400}, {640, 0}, {640, 400}}, {{1, 30}});
  });
  PipelinePtr pipeline = automatic_pipeline(KVZ_STREAM_KIND_DEPTH);
  ASSERT_TRUE(pipeline);
  FramesetPtr set = next_set(pipeline.get());
  const kvz_frame_info info = info_of(member(set.get(), KVZ_STREAM_KIND_DEPTH).get());
  EXPECT_EQ(info.profile.width, 640u);
  EXPECT_EQ(info.profile.height, 400u);
}

TEST_F(PipelineApi, CallsOnAPipelineThatIsNotRunningAreRefused) {
  // Created but never started, so every wait below must answer BUSY, not TIMEOUT.
  PipelinePtr pipeline = create();
  kvz_pipeline* p = pipeline.get();
  kvz_frameset* set = reinterpret_cast<kvz_frameset*>(0x1);
  kvz_frame* frame = reinterpret_cast<kvz_frame*>(0x1);
  kvz_pipeline_statistics small = blank_record<kvz_pipeline_statistics>();
  // A declared size of 48 is too small for the statistics record and is refused.
  small.struct_size = 48;
  expect_all_refused({
      {"start null", [&] { return kvz_pipeline_start(nullptr); }, KVZ_STATUS_INVALID_ARGUMENT, "pipeline is null"},
      {"set wait null pipeline", [&] { return kvz_pipeline_wait_for_frameset(nullptr, 0, &set); },
       KVZ_STATUS_INVALID_ARGUMENT, "pipeline or output FrameSet is null"},
      {"set wait null output", [&] { return kvz_pipeline_wait_for_frameset(p, 0, nullptr); },
       KVZ_STATUS_INVALID_ARGUMENT, "pipeline or output FrameSet is null"},
      {"frame wait null output", [&] { return kvz_pipeline_wait_for_frame(p, 0, nullptr); },
       KVZ_STATUS_INVALID_ARGUMENT, "pipeline or output frame is null"},
      {"set wait before start", [&] { return kvz_pipeline_wait_for_frameset(p, 50, &set); }, KVZ_STATUS_BUSY,
       "strict pipeline is not started"},
      {"frame wait before start", [&] { return kvz_pipeline_wait_for_frame(p, 50, &frame); }, KVZ_STATUS_BUSY,
       "strict pipeline is not started"},
      {"statistics null", [&] { return kvz_pipeline_get_statistics(p, nullptr); }, KVZ_STATUS_INVALID_ARGUMENT,
       "pipeline statistics output is invalid"},
      {"statistics too small", [&] { return kvz_pipeline_get_statistics(p, &small); }, KVZ_STATUS_INVALID_ARGUMENT,
       "pipeline statistics output is invalid"},
      {"member of null set", [&] { return kvz_frameset_get_frame(nullptr, KVZ_STREAM_KIND_DEPTH, &frame); },
       KVZ_STATUS_INVALID_ARGUMENT, "FrameSet or output frame is null"},
  });
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(frame, nullptr);
  // A null set has sync id 0, and the release, stop and destroy calls after it must accept null
  // without failing.
  EXPECT_EQ(kvz_frameset_get_sync_id(nullptr), 0u);
  kvz_frameset_release(nullptr);
  kvz_pipeline_stop(nullptr);
  kvz_pipeline_destroy(nullptr);
  // A stop before any start changes nothing.
  kvz_pipeline_stop(p);
  // The stop on a pipeline that never started leaves it refusing waits exactly as before.
  EXPECT_TRUE(fails_with(kvz_pipeline_wait_for_frameset(p, 0, &set), KVZ_STATUS_BUSY, "strict pipeline is not started"));

  // The caller's larger record keeps its size; the counters start at zero.
  struct {
    kvz_pipeline_statistics statistics;
    std::uint64_t beyond;
  } larger{};
  larger.statistics = blank_record<kvz_pipeline_statistics>();
  // Declares the whole wrapper as the record's size, so the library is handed a record larger than
  // its own.
  larger.statistics.struct_size = sizeof larger;
  // A non-zero value, so a zero afterwards proves the field was written rather than left alone.
  larger.statistics.rejected = 99;
  // A marker past the library's record; it must survive, showing that nothing beyond the known
  // fields is written.
  larger.beyond = 0xfeed;
  ASSERT_EQ(kvz_pipeline_get_statistics(p, &larger.statistics), KVZ_STATUS_OK);
  EXPECT_EQ(larger.statistics.struct_size, sizeof larger);
  EXPECT_EQ(larger.statistics.rejected, 0u);
  EXPECT_EQ(larger.beyond, 0xfeedu);
}

// A caller that reuses its pointer across calls must not find an earlier
// answer in it after a refusal, whichever argument was refused.
TEST_F(PipelineApi, ARefusedCallLeavesNoStaleHandleInTheCallersPointer) {
  PipelinePtr pipeline = create();
  kvz_pipeline* p = pipeline.get();
  kvz_frameset* set = nullptr;
  kvz_frame* frame = nullptr;
  // One refused call, together with the address of the pointer it answers through, so the loop
  // checks only that pointer.
  struct Row {
    const char* name;
    std::function<kvz_status()> call;
    const void* out;  // the pointer the call answers through: &set or &frame
    kvz_status status;
    const char* text;
  };
  const Row rows[] = {
      {"set wait, null pipeline", [&] { return kvz_pipeline_wait_for_frameset(nullptr, 0, &set); }, &set,
       KVZ_STATUS_INVALID_ARGUMENT, "pipeline or output FrameSet is null"},
      {"frame wait, null pipeline", [&] { return kvz_pipeline_wait_for_frame(nullptr, 0, &frame); }, &frame,
       KVZ_STATUS_INVALID_ARGUMENT, "pipeline or output frame is null"},
      {"member of a null set", [&] { return kvz_frameset_get_frame(nullptr, KVZ_STREAM_KIND_DEPTH, &frame); },
       &frame, KVZ_STATUS_INVALID_ARGUMENT, "FrameSet or output frame is null"},
      {"set wait before start", [&] { return kvz_pipeline_wait_for_frameset(p, 0, &set); }, &set,
       KVZ_STATUS_BUSY, "strict pipeline is not started"},
      {"frame wait before start", [&] { return kvz_pipeline_wait_for_frame(p, 0, &frame); }, &frame,
       KVZ_STATUS_BUSY, "strict pipeline is not started"},
  };
  // Both markers are reset before each row. A row that cleared the pointer in an earlier pass
  // cannot hide a row that leaves it alone.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // What an earlier call left there.
    set = reinterpret_cast<kvz_frameset*>(0x1);
    frame = reinterpret_cast<kvz_frame*>(0x1);
    EXPECT_TRUE(fails_with(row.call(), row.status, row.text));
    if (row.out == &set) EXPECT_EQ(set, nullptr);
    else EXPECT_EQ(frame, nullptr);
  }
}

TEST_F(PipelineApi, AStartThatFailsOnTheLastStreamStopsTheOthers) {
  // The right IR function answers the frame-interval request with a different ratio. Right IR is
  // the last role given to create, so its start fails after the others.
  PipelinePtr pipeline = create(KVZ_STREAM_KIND_DEPTH, 16, [](sim::CameraConfig& c) {
    sim::find_function(c, kRightInterface)->capture.parm_answer = sim::CaptureKnobs::ParmAnswer::different_ratio;
  });
  EXPECT_TRUE(fails_with(kvz_pipeline_start(pipeline.get()), KVZ_STATUS_PROTOCOL_ERROR,
                         "driver did not negotiate the requested exact frame interval"));
  kvz_frameset* set = nullptr;
  // BUSY rather than IO_ERROR shows that the failed start left the pipeline not started, not in a
  // failed running state.
  EXPECT_TRUE(fails_with(kvz_pipeline_wait_for_frameset(pipeline.get(), 0, &set), KVZ_STATUS_BUSY,
                         "strict pipeline is not started"));
  // Once the camera answers properly, the same pipeline starts.
  world.update(camera, [](sim::CameraConfig& c) {
    sim::find_function(c, kRightInterface)->capture.parm_answer = sim::CaptureKnobs::ParmAnswer::exact;
  });
  ASSERT_EQ(kvz_pipeline_start(pipeline.get()), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_NE(next_set(pipeline.get()), nullptr);
  // Destroying the pipeline before the leak check means anything the failed start or the restart
  // held must already be returned.
  pipeline.reset();
  EXPECT_TRUE(world.leaks().empty()) << world.leaks().text();
}

}  // namespace
}  // namespace kvz::testing
