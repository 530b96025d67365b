// The recording worker on crafted frame sets pushed into the queue that a
// real start attached to a session of the simulated camera, and on a real
// session whose camera is calibrated at another size.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "app/capture/tests/recording_fixture.h"

namespace capture {
namespace {

namespace fs = std::filesystem;
using live::HasCode;
using testing_support::names_in;
using testing_support::on_topic;
using testing_support::RecordingOnSimulatedCamera;
using testing_support::reply_value;
using ::testing::ElementsAre;

constexpr std::uint32_t kWidth = 640, kHeight = 400;
constexpr std::string_view kMismatch = "frame set selection differs from the recording selection";

live::Bytes jpeg(std::size_t size, std::uint8_t fill) {
  live::Bytes bytes(size, fill);
  bytes[0] = 0xFF;
  bytes[1] = 0xD8;
  bytes[size - 2] = 0xFF;
  bytes[size - 1] = 0xD9;
  return bytes;
}

// A frame set the worker takes: Depth16 at 1 m, two small JPEG streams.
std::vector<live::FrameSetMember> good_members(std::uint64_t device_us) {
  live::FrameSetMember depth{.payload = live::Bytes(std::size_t{kWidth} * kHeight * 2), .device_timestamp_us = device_us,
                             .stream_id = live::kDepthStream, .format_id = 1, .width = kWidth, .height = kHeight,
                             .stride_bytes = 2 * kWidth};
  for (std::size_t i = 0; i < depth.payload.size(); i += 2) {
    depth.payload[i] = 0xE8;  // 1000 mm, little-endian
    depth.payload[i + 1] = 0x03;
  }
  live::FrameSetMember left{.payload = jpeg(3000, 1), .device_timestamp_us = device_us, .stream_id = live::kLeftIrStream,
                            .format_id = 2, .width = kWidth, .height = kHeight};
  live::FrameSetMember right = left;
  right.stream_id = live::kRightIrStream;
  right.payload = jpeg(3000, 2);
  return {std::move(depth), std::move(left), std::move(right)};
}

class RecordingWorkerTest : public RecordingOnSimulatedCamera {
 protected:
  static constexpr std::uint64_t kSeedDeviceUs = 5'000'000;

  // A session of the camera whose newest frame set the test made; it
  // streams nothing itself, so only what the test pushes reaches the queue.
  void install_session() {
    session_ = live::install_test_session(slot(), 1, serial_);
    session_->depth_intrinsics = live::DepthIntrinsics{kWidth, kHeight, 400.0f, 400.0f, 320.0f, 200.0f};
    if (auto newest = session_->shared->newest_frame_set.lock()) {
      **newest = live::LiveFrameSet{good_members(kSeedDeviceUs), 1, false};
    }
  }
  void TearDown() override {
    RecordingOnSimulatedCamera::TearDown();
    session_.reset();
  }

  // Pushes into the queue hanging in the session's consumer slot, as the
  // acquisition thread does.
  void push(std::vector<live::FrameSetMember> members, std::uint64_t id) {
    auto consumer = session_->shared->recording_consumer.lock();
    ASSERT_TRUE(consumer && **consumer);
    live::push_frame_set_bounded(***consumer, live::QueuedFrameSet{std::move(members), id});
  }

  bool worker_ended() {
    auto held = recording().slot().lock();
    return held && (*held)->has_value() && (**held)->shared->ended.load();
  }

  std::shared_ptr<live::LiveSession> session_;
};

TEST_F(RecordingWorkerTest, EachSelectionMismatchEndsTheRecordingIncomplete) {
  install_session();
  struct Case {
    const char* name;
    std::function<void(std::vector<live::FrameSetMember>&)> spoil;
  };
  const std::vector<Case> cases{
      {"no Depth member (a pseudo-colour set)", [](auto& m) { m[0].stream_id = live::kPseudoColorStream; m[0].format_id = 6; }},
      {"Depth in another format", [](auto& m) { m[0].format_id = 6; }},
      {"no Right IR member", [](auto& m) { m.pop_back(); }},
      {"infrared of 3 bytes", [](auto& m) { m[1].payload = {0xFF, 0xD8, 0xD9}; }},
      {"infrared not ending FF D9", [](auto& m) { m[2].payload.back() = 0x00; }},
      {"infrared in another format", [](auto& m) { m[1].format_id = 4; }},
      {"Depth one byte long", [](auto& m) { m[0].payload.push_back(0); }},
      {"members of different device times", [](auto& m) { m[2].device_timestamp_us += 1; }},
  };
  int take = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "take" + std::to_string(++take);
    ASSERT_TRUE(reply_value(start_recording_to(name)).is_object());
    wait_for_written(1);  // the seed
    auto members = good_members(kSeedDeviceUs + 33'333);
    c.spoil(members);
    push(std::move(members), 2);
    ASSERT_TRUE(eventually([&] { return worker_ended(); }));
    // The ended recording holds the slot until a status poll reaps it.
    EXPECT_THAT(start_recording_to("refused"), HasCode("RECORDING_ALREADY_ACTIVE"));
    const base::json::Value last = reply_value(recording_status());
    EXPECT_EQ(last["active"], false);
    EXPECT_EQ(last["error"], kMismatch);
    EXPECT_EQ(last["writtenFrameSets"], "1");
    EXPECT_EQ(recording_status(), "json null");

    const fs::path part = dir_ / (name + ".mcap.part");
    EXPECT_FALSE(fs::exists(dir_ / (name + ".mcap")));
    const base::json::Value report = recording::test_support::read_with_independent_reader(part);
    EXPECT_EQ(on_topic(report, "/vorlix/frame_sets").size(), 1u);
    EXPECT_EQ(on_topic(report, "/vorlix/depth/image_raw").size(), 1u);
    const auto session = on_topic(report, "/vorlix/session");
    ASSERT_FALSE(session.empty());
    EXPECT_EQ((*session.back())["json"]["state"], "SESSION_STATE_INCOMPLETE_FINALIZATION");
    EXPECT_EQ((*session.back())["json"]["detail"], "recording worker failed");
  }
}

TEST_F(RecordingWorkerTest, AFullQueueDropsItsOldestWhileTheWorkerIsHeld) {
  install_session();
  std::atomic<bool> held{true};
  recording().worker_hold_for_test = [&held] {
    while (held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_TRUE(reply_value(start_recording_to("full")).is_object());
  // The seed and 32 more: one push past the ring's 32.
  for (std::uint64_t i = 1; i <= 32; ++i) push(good_members(kSeedDeviceUs + i * 33'333), 1 + i);
  const base::json::Value during = reply_value(recording_status());
  EXPECT_EQ(during["active"], true);
  EXPECT_EQ(during["droppedFrameSets"], "1");
  EXPECT_EQ(during["writtenFrameSets"], "0");
  held = false;
  wait_for_written(32);
  const base::json::Value last = reply_value(stop_recording());
  EXPECT_EQ(last["writtenFrameSets"], "32");
  EXPECT_EQ(last["droppedFrameSets"], "1");
  const base::json::Value report = recording::test_support::read_with_independent_reader(dir_ / "full.mcap");
  const auto frame_sets = on_topic(report, "/vorlix/frame_sets");
  ASSERT_EQ(frame_sets.size(), 32u);
  EXPECT_EQ((*frame_sets.front())["json"]["frameSetId"], "2");  // the seed went first
  EXPECT_EQ((*frame_sets.back())["json"]["frameSetId"], "33");
}

TEST_F(RecordingWorkerTest, AFileThatAppearsAtTheFinalNameIsKept) {
  install_session();
  ASSERT_TRUE(reply_value(start_recording_to("race")).is_object());
  wait_for_written(1);
  std::ofstream(dir_ / "race.mcap") << "not ours";
  const std::string stopped = stop_recording();
  const base::json::Value last = reply_value(stopped);
  ASSERT_TRUE(last.is_object()) << stopped;
  EXPECT_EQ(last["active"], false);
  EXPECT_EQ(last["error"], "recording I/O failed: final MCAP destination already exists");
  EXPECT_THAT(names_in(dir_), ElementsAre("race.mcap", "race.mcap.part"));
  std::ostringstream kept;
  kept << std::ifstream(dir_ / "race.mcap").rdbuf();
  EXPECT_EQ(kept.str(), "not ours");
  const base::json::Value report = recording::test_support::read_with_independent_reader(dir_ / "race.mcap.part");
  const auto session = on_topic(report, "/vorlix/session");
  ASSERT_FALSE(session.empty());
  EXPECT_EQ((*session.back())["json"]["state"], "SESSION_STATE_CLEAN_STOP");
}

int directory_sync_fails(int) {
  errno = EIO;
  return -1;
}

// Only the flush of the folder after the rename failed: the recording is
// saved, and its status says so, with the warning beside it, not an error.
TEST_F(RecordingWorkerTest, ARecordingWhoseFolderFlushFailsIsSavedWithAWarning) {
  base::FileOps ops = base::real_file_ops();
  ops.fsync = directory_sync_fails;
  recording().file_ops_for_test = &ops;
  install_session();
  ASSERT_TRUE(reply_value(start_recording_to("unflushed")).is_object());
  wait_for_written(1);
  const std::string stopped = stop_recording();
  const base::json::Value last = reply_value(stopped);
  ASSERT_TRUE(last.is_object()) << stopped;
  EXPECT_EQ(last["active"], false);
  EXPECT_EQ(last["error"], nullptr);
  const std::string final_path = (dir_ / "unflushed.mcap").string();
  EXPECT_EQ(last.value("warning", ""),
            fmt::format("recording written to {0}, but it may not be on disk yet: cannot sync directory of {0}: "
                        "Input/output error (os error 5)",
                        final_path));
  EXPECT_THAT(names_in(dir_), ElementsAre("unflushed.mcap"));
}

// The board's INI is calibrated at 640×400 while the firmware reports the
// depth intrinsics of 1280×800: a 1280×800 session records its first set
// against that calibration and ends there.
class RecordingAtAnotherSize : public RecordingOnSimulatedCamera {
 protected:
  RecordingAtAnotherSize() : RecordingOnSimulatedCamera(camera()) {}
  static kvz::sim::CameraConfig camera() {
    kvz::sim::CameraConfig config = lossless_camera();
    kvz::sim::keep_only_size(config, 1280, 800);
    config.firmware.intrinsics_width = 1280;
    config.firmware.intrinsics_height = 800;
    // The case needs one set, not every exposure: like a real device, the
    // camera drops what finds no free buffer, so a busy machine is handed
    // fresh sets instead of an ever older backlog.
    config.lossless = false;
    return config;
  }
};

TEST_F(RecordingAtAnotherSize, ASessionAtAnotherSizeThanTheCalibrationEndsAtItsFirstSet) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the lossless 1280×800 simulated camera makes no
  // frame set within the fixture's wait, even on a quiet machine; the
  // default and AddressSanitizer builds run this case.
  GTEST_SKIP() << "too slow to produce a 1280x800 lossless frame set under ThreadSanitizer";
#endif
  ASSERT_EQ(start(depth_request(1280, 800)), "json \"1\"");
  ASSERT_TRUE(eventually([&] {
    auto set = live::current_frame_set(slot(), "1");
    return set && set->has_value();
  }));
  const std::string started = start_recording_to("big");
  ASSERT_TRUE(reply_value(started).is_object()) << started;
  const base::json::Value last = wait_for_end();
  EXPECT_EQ(last["error"], "recording geometry failed: raw IR geometry differs from calibration");
  EXPECT_EQ(last["writtenFrameSets"], "0");
  const base::json::Value report = recording::test_support::read_with_independent_reader(dir_ / "big.mcap.part");
  EXPECT_TRUE(on_topic(report, "/vorlix/frame_sets").empty());
  EXPECT_TRUE(on_topic(report, "/vorlix/depth/image_raw").empty());
  EXPECT_TRUE(on_topic(report, "/vorlix/depth/points").empty());
}

}  // namespace
}  // namespace capture
