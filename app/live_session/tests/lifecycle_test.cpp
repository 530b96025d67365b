// Start and stop through the dispatcher on the simulated camera.

#include <gtest/gtest.h>

#include "app/live_session/acquisition_worker.h"
#include "app/live_session/hand_over.h"
#include "app/live_session/tests/live_fixture.h"

namespace live {
namespace {

TEST_F(LiveOnSimulatedCamera, IdsGrowAndOldIdsAreReplaced) {
  // Ids count up from 1. The second start replaces the first session, and only one acquisition
  // thread remains.
  EXPECT_EQ(start(depth_request()), "json \"1\"");
  EXPECT_TRUE(eventually([] { return acquisition_threads() == 1; }));
  EXPECT_EQ(start(depth_request()), "json \"2\"");
  EXPECT_TRUE(eventually([] { return acquisition_threads() == 1; }));
  EXPECT_THAT(stop("1"), HasCode("LIVE_SESSION_REPLACED"));
  // "01" is answered the same as "1": a replaced session, not an unknown one.
  EXPECT_THAT(stop("01"), HasCode("LIVE_SESSION_REPLACED"));
  EXPECT_EQ(stop("2"), "json null");
  // Once session 2 is stopped, the slot is empty, so a repeat stop finds no session.
  EXPECT_THAT(stop("2"), HasCode("LIVE_SESSION_NOT_STARTED"));
  EXPECT_TRUE(camera_released()) << world_.leaks().text();
  EXPECT_TRUE(eventually([] { return acquisition_threads() == 0; }));
}

TEST_F(LiveOnSimulatedCamera, SelectionIsCheckedBeforeAnyPipeline) {
  // The request gives the primary's stream kind first, then the profile indices for primary, left
  // and right.
  const std::uint64_t depth = profile_index(1, 1), colour = profile_index(4, 6);
  const std::uint64_t left = profile_index(2, 2), right = profile_index(3, 2);
  struct Case {
    std::string request;
    const char* raw;
  };
  const std::vector<Case> cases{
      {request(2, depth, left, right), "strict pipeline primary must be Depth or Pseudo Color"},
      {request(3, depth, left, right), "strict pipeline primary must be Depth or Pseudo Color"},
      {request(5, depth, left, right), "strict pipeline primary must be Depth or Pseudo Color"},
      {request(1, depth, left, left), "strict pipeline profile indices must be distinct"},
      {request(1, left, left, right), "strict pipeline profile indices must be distinct"},
      {request(1, 4000, left, right), "selected profile index 4000 is unavailable"},
      {request(4, depth, left, right), "selected primary profile is not decodable by the strict Pelvaron session"},
      {request(1, colour, left, right), "selected primary profile is not decodable by the strict Pelvaron session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string reply = start(c.request);
    EXPECT_THAT(reply, HasCode("LIVE_SESSION_START_FAILED"));
    EXPECT_THAT(reply, HasRaw(c.raw));
  }
  // No capture buffer was ever mapped, so every refusal came before a pipeline opened. No session
  // was installed either, so stop("1") finds nothing.
  EXPECT_EQ(world_.counters().of(kvz::sim::OsCall::mmap), 0u);
  EXPECT_THAT(stop("1"), HasCode("LIVE_SESSION_NOT_STARTED"));
}

TEST_F(LiveOnSimulatedCamera, TheGreyLeftProfileIsNotAStrictMember) {
  // The default camera's GREY left mode lists as "unknown" format 4 or 0;
  // either way it is not MJPEG.
  std::optional<std::uint64_t> grey;
  for (const auto& entry : profiles()) {
    // Keeps the last kind-2 profile whose format is not 2. Any such profile fails the same MJPEG
    // check.
    if (entry.kind == 2 && entry.format != 2) grey = entry.profile_index;
  }
  ASSERT_TRUE(grey.has_value());
  const std::string reply = start(request(1, profile_index(1, 1), *grey, profile_index(3, 2)));
  EXPECT_THAT(reply, HasRaw("strict Pelvaron session requires MJPEG Left IR and Right IR profiles"));
}

}  // namespace
}  // namespace live

namespace live {
namespace {

TEST_F(LiveOnSimulatedCamera, AStartStopsTheRecordingThenTheOldSessionThenOpens) {
  ASSERT_EQ(start(depth_request()), "json \"1\"");
  auto first = current_live_session(slot(), "1").value();
  std::vector<std::string> order;
  // Records each recording call made by ScriptedRecording, and whether session 1 was still current
  // at that moment.
  recording_->note = [&](const std::string& what) {
    // Still current when the recording is stopped: the session goes after it.
    const bool current = current_live_session(slot(), "1").has_value();
    order.push_back(what + (current ? " (session 1 current)" : ""));
  };
  ASSERT_EQ(start(depth_request()), "json \"2\"");
  // Starting session 2 stops the recording once, while session 1 is still installed. Session 1 is
  // then stopped: its flag is set and its thread handle is emptied.
  EXPECT_EQ(order, std::vector<std::string>{"recording stop (session 1 current)"});
  EXPECT_TRUE(first->shared->stop.load());
  EXPECT_FALSE((*first->acquisition_thread.lock())->has_value());

  recording_->stop_any_error = shell::command_error("RECORDING_STATE_FAILED", shell::ErrorSubsystem::record,
                                                    "recording state lock failed");
  // If stopping the recording fails, the start fails with that error and leaves session 2 current
  // and running.
  EXPECT_THAT(start(depth_request()), HasCode("RECORDING_STATE_FAILED"));
  EXPECT_TRUE(current_live_session(slot(), "2").has_value());

  recording_->stop_session_error = shell::command_error(
      "RECORDING_SESSION_REPLACED", shell::ErrorSubsystem::record, "recording belongs to a replaced live session");
  // A stop of the old id answers the recording's error. Session 2 keeps streaming, since its stop
  // flag stays false.
  EXPECT_THAT(stop("1"), HasCode("RECORDING_SESSION_REPLACED"));
  EXPECT_FALSE(current_live_session(slot(), "2").value()->shared->stop.load());
  recording_->stop_session_error.reset();
  order.clear();
  EXPECT_EQ(stop("2"), "json null");
  // A stop of the current session asks the recording to stop that session id only.
  EXPECT_EQ(order, std::vector<std::string>{"recording stop 2"});
}

TEST_F(LiveOnSimulatedCamera, APipelineStartFailureLeavesTheSlotEmpty) {
  ASSERT_EQ(start(depth_request()), "json \"1\"");
  const std::string request = depth_request();
  // Too few buffers: the depth stream cannot start.
  world_.update(camera_, [](kvz::sim::CameraConfig& config) { config.functions[0].capture.max_buffers = 2; });
  EXPECT_THAT(start(request), HasCode("LIVE_SESSION_START_FAILED"));
  // The failed start already took session 1 down, so the slot is empty and the answer is
  // NOT_STARTED, not REPLACED.
  EXPECT_THAT(stop("1"), HasCode("LIVE_SESSION_NOT_STARTED"));
  EXPECT_TRUE(camera_released()) << world_.leaks().text();
}

TEST_F(LiveOnSimulatedCamera, ADepthPrimaryWithoutIntrinsicsStillStarts) {
  // The simulated camera has no depth intrinsics for 1280×800, yet the session starts. The 640×400
  // profile carries them, with fx of 400.
  ASSERT_EQ(start(depth_request(1280, 800)), "json \"1\"");
  EXPECT_FALSE(current_live_session(slot(), "1").value()->depth_intrinsics.has_value());
  ASSERT_EQ(start(depth_request()), "json \"2\"");
  const auto intrinsics = current_live_session(slot(), "2").value()->depth_intrinsics;
  ASSERT_TRUE(intrinsics.has_value());
  EXPECT_EQ(intrinsics->width, 640u);
  EXPECT_FLOAT_EQ(intrinsics->fx, 400.0f);
}

TEST_F(LiveOnSimulatedCamera, FrameSetsArriveInRoleOrderStampedWithTheirId) {
  ASSERT_EQ(start(depth_request()), "json \"1\"");
  std::optional<FrameSetCopy> set;
  ASSERT_TRUE(eventually([&] {
    set = current_frame_set(slot(), "1").value();
    return set.has_value();
  }));
  ASSERT_EQ(set->members.size(), 3u);
  const std::vector<std::uint32_t> roles{set->members[0].stream_id, set->members[1].stream_id,
                                         set->members[2].stream_id};
  // Members come in role order: depth 1, left IR 2, right IR 3.
  EXPECT_EQ(roles, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_NE(set->frame_set_id, 0u);
  // 640 × 400 pixels × 2 bytes is 512000, with rows at a 1280-byte stride.
  EXPECT_EQ(set->members[0].payload.size(), 640u * 400u * 2u);
  EXPECT_EQ(set->members[0].stride_bytes, 1280u);
  for (const auto& member : set->members) EXPECT_EQ(member.sync_flags & 3u, 1u);
  auto session = current_live_session(slot(), "1").value();
  // The pairs counter grows once frame sets are matched.
  EXPECT_TRUE(eventually([&] { return (*session->shared->stream_table.lock())->counters.pairs > 0; }));
  EXPECT_EQ(stop("1"), "json null");
}

TEST_F(LiveOnSimulatedCamera, AnUnpluggedCameraEndsTheWorkerButTheSessionAnswers) {
  ASSERT_EQ(start(depth_request()), "json \"1\"");
  auto session = current_live_session(slot(), "1").value();
  ASSERT_TRUE(eventually([&] { return current_frame_set(slot(), "1").value().has_value(); }));
  // Unplugging ends the worker with a non-empty error text. The last frame set is still answered,
  // and stop still succeeds.
  world_.unplug(camera_);
  ASSERT_TRUE(eventually([&] { return (*session->shared->statistics.lock())->worker_error.has_value(); }));
  EXPECT_FALSE((*session->shared->statistics.lock())->worker_error->empty());
  EXPECT_TRUE(current_frame_set(slot(), "1").value().has_value());
  EXPECT_EQ(stop("1"), "json null");
}

TEST_F(LiveOnSimulatedCamera, StreamingGoesOnAfterAStall) {
  ASSERT_EQ(start(depth_request()), "json \"1\"");
  std::uint64_t before = 0;
  ASSERT_TRUE(eventually([&] {
    auto set = current_frame_set(slot(), "1").value();
    before = set ? set->frame_set_id : 0;
    return before != 0;
  }));
  // Stalls function 0 for three seconds. Afterwards a new set id arrives and no worker error is
  // recorded, so the stall was not treated as a failure.
  world_.set_stalled(camera_, 0, true);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  world_.set_stalled(camera_, 0, false);
  EXPECT_TRUE(eventually([&] {
    auto set = current_frame_set(slot(), "1").value();
    return set && set->frame_set_id != before;
  }));
  auto session = current_live_session(slot(), "1").value();
  EXPECT_FALSE((*session->shared->statistics.lock())->worker_error.has_value());
  EXPECT_EQ(stop("1"), "json null");
}

// The 48 MHz PTS that keys the frame sets passes through 0 every 89 s of
// streaming. The set stamped 0, and each single frame stamped 0, is dropped;
// the thread goes on. Every set and depth frame the worker hands over is
// collected through the recording queue and an accuracy sampler.
TEST_F(LiveOnSimulatedCamera, APtsOfZeroIsSkippedAndStreamingGoesOn) {
  ASSERT_EQ(start(depth_request()), "json \"1\"");
  auto session = current_live_session(slot(), "1").value();
  auto queue = std::make_shared<RecordingQueue>();
  auto sampler = std::make_shared<AccuracySampler>(Roi{0, 0, 2, 2});
  **session->shared->recording_consumer.lock() = queue;
  **session->shared->accuracy_sampling.lock() = AccuracySamplingSlot{sampler, std::make_shared<AccuracyProgress>()};
  std::vector<std::uint64_t> sets, depth_frames;
  const auto collect = [&] {
    // std::exchange empties the ring and the cut-out queue under their locks, so no entry is
    // collected twice.
    for (auto& entry : std::exchange(**queue->ring.lock(), {})) sets.push_back(entry.frame_set_id);
    for (auto& cut : std::exchange(**sampler->queue.lock(), {})) depth_frames.push_back(cut.sync_timestamp);
  };
  ASSERT_TRUE(eventually([&] {
    collect();
    return !sets.empty();
  }));
  // The device clock started at 0 at plug-in and has not wrapped yet.
  // Exposures lie on a grid of whole frame intervals from the plug-in, and a
  // whole second is a whole number of them at every rate: moving the clock's
  // start back by a whole second at least three seconds ahead of the camera's
  // clock now stamps that exposure with exactly 0, however far the pipeline
  // lags behind the camera.
  const std::uint64_t now = world_.pts_at(camera_, 0, world_.now_ns());
  // The clock is still below 2^31, so every set id before the shift sits under 2^31.
  ASSERT_LT(now, 1ull << 31);
  // For example, with now at 100,000,000 ticks: 100,000,000 / 48,000,000 = 2, and (2 + 4) ×
  // 48,000,000 = 288,000,000. That is at least three seconds past now.
  const std::uint64_t zero_at = (now / 48'000'000 + 4) * 48'000'000;
  world_.update(camera_, [&](kvz::sim::CameraConfig& config) {
    // Starts the clock at 2^32 minus zero_at, so the PTS reaches 0 exactly when the plug-in clock
    // reaches zero_at. Until then, the ids sit just under 2^32, above 2^31.
    config.pts_start = static_cast<std::uint32_t>(0 - zero_at);
  });
  const auto wrapped = [&] {
    // Wrapping shows as an id at or above 2^31 followed later by one below it.
    const auto before = std::ranges::find_if(sets, [](std::uint64_t id) { return id >= 1ull << 31; });
    return std::find_if(before, sets.end(), [](std::uint64_t id) { return id < 1ull << 31; }) != sets.end();
  };
  ASSERT_TRUE(eventually([&] {
    collect();
    return wrapped();
  }));
  // No drops, so the collected ids are every set the worker handed over. None of them is 0, and
  // neither is any depth timestamp.
  EXPECT_EQ(queue->dropped.load(), 0u);
  EXPECT_EQ(std::ranges::count(sets, 0u), 0);
  EXPECT_EQ(std::ranges::count(depth_frames, 0u), 0);
  EXPECT_FALSE(depth_frames.empty());
  EXPECT_FALSE((*session->shared->statistics.lock())->worker_error.has_value());
  EXPECT_EQ(stop("1"), "json null");
}

TEST_F(LiveOnSimulatedCamera, PoisonedLocksFailWithTheStateErrorAndTheProcessLives) {
  // Poisons the slot just before the new session is installed. The start fails with the state
  // error, but it still ends its thread and releases the camera.
  slot().before_install_for_test = [&] { slot().current.lock()->poison(); };
  EXPECT_THAT(start(depth_request()), HasCode("LIVE_SESSION_STATE_FAILED"));
  EXPECT_TRUE(eventually([] { return acquisition_threads() == 0; }));
  EXPECT_TRUE(camera_released()) << world_.leaks().text();
  EXPECT_THAT(stop("1"), HasCode("LIVE_SESSION_STATE_FAILED"));
  // With the lifecycle lock poisoned, the start answers the state-lock text and stop answers the
  // same code.
  slot().lifecycle.lock()->poison();
  EXPECT_THAT(start(depth_request()), HasRaw("live session state lock failed"));
  EXPECT_THAT(stop("1"), HasCode("LIVE_SESSION_STATE_FAILED"));
}

TEST_F(LiveOnSimulatedCamera, ReadersRaceStartsAndStops) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // Even-numbered readers read frame sets, odd ones read probe progress. They poll ids 1 to 3
    // while the main thread starts and stops sessions, so reads overlap each swap of the slot.
    readers.emplace_back([&, i] {
      while (!done.load()) {
        for (const char* id : {"1", "2", "3"}) {
          if (i % 2 == 0) {
            (void)current_frame_set(slot(), id);
          } else {
            (void)live_->accuracy_probe_progress(id);
          }
        }
      }
    });
  }
  for (int cycle = 1; cycle <= 3; ++cycle) {
    const std::string id = std::to_string(cycle);
    EXPECT_EQ(start(depth_request()), "json \"" + id + "\"");
    // Leaves the new session's acquisition thread running for a while before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stop(id), "json null");
  }
  done = true;
  for (auto& reader : readers) reader.join();
}

}  // namespace
}  // namespace live

namespace live {
namespace {

TEST(LiveSessionSlotAccess, SharesTheStateAndInstallsTestSessions) {
  auto epoch = std::make_shared<shell::DeviceChangeEpoch>(0);
  auto state = shell::make_native_state(shell::SdkApartmentReport{}, epoch,
                                        shell::testing_sides::sessionless_parts({.live_session = std::make_shared<SdkLiveSession>()}));
  auto slot = live_session_slot(state);
  ASSERT_TRUE(slot);
  // The slot shares ownership of the state, adding one to its count.
  EXPECT_EQ(state.use_count(), 2);
  // Installs session 41 directly, without starting a pipeline.
  auto session = install_test_session(*slot, 41);
  publish_frame_set(*session->shared, {FrameSetMember{.payload = {7}, .stream_id = 1}}, 99);
  auto set = current_frame_set(*slot, "41");
  ASSERT_TRUE(set.has_value() && set->has_value());
  EXPECT_EQ((*set)->frame_set_id, 99u);
  EXPECT_EQ((*set)->members.at(0).payload, Bytes{7});
  // Reading the set through current_frame_set leaves it marked undelivered.
  EXPECT_FALSE((**session->shared->newest_frame_set.lock())->delivered);

  auto plain = shell::make_native_state(shell::SdkApartmentReport{}, epoch, shell::testing_sides::sessionless_parts());
  // A state built without a live session has no slot.
  EXPECT_FALSE(live_session_slot(plain));
}

}  // namespace
}  // namespace live
