// Recordings ended from outside the recording commands: a new session, the
// session's stop, and a refresh that finds the camera gone each finish the
// file first; and a stress of starts and stops of both kinds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "app/capture/tests/recording_fixture.h"
#include "app/device_management/sdk_devices.h"

namespace capture {
namespace {

namespace fs = std::filesystem;
using testing_support::names_in;
using testing_support::RecordingOnSimulatedCamera;
using testing_support::reply_value;
using ::testing::ElementsAre;

std::size_t writer_threads() { return live::threads_named("kvz-mcap-writer").size(); }

std::string last_session_state(const fs::path& file) {
  const base::json::Value report = recording::test_support::read_with_independent_reader(file);
  std::string state;
  for (const auto& m : report["messages"])
    if (m["topic"] == "/vorlix/session") state = m["json"]["state"].get<std::string>();
  return state;
}

using RecordingEnds = RecordingOnSimulatedCamera;

// The real recording with a moment of its own between the two stops of the
// release at window close.
class PausedRecording : public McapRecording {
 public:
  using McapRecording::McapRecording;
  std::expected<std::optional<base::json::Ordered>, shell::CommandError> stop_any_recording() override {
    auto stopped = McapRecording::stop_any_recording();
    if (after_stop_any) std::exchange(after_stop_any, nullptr)();
    return stopped;
  }
  std::function<void()> after_stop_any;
};
using RecordingWithAPause = shell::testing_sides::WithoutProbe<PausedRecording>;

// A device refresh whose USB enumeration hangs, holding the session
// lifecycle lock, until the test lets it go on (to find no camera).
struct StalledRefresh final : shell::testing_sides::NoDevices {
  std::expected<shell::DeviceInventory, shell::CommandError> inventory(shell::NativeState& state,
                                                                       bool refresh) override {
    if (refresh) {
      entered.count_down();
      go_on.wait();
    }
    return NoDevices::inventory(state, refresh);
  }
  std::latch entered{1};
  std::latch go_on{1};
};

TEST_F(RecordingEnds, SessionStartAndStopFinishTheRecordingFirst) {
  start_streaming();
  ASSERT_TRUE(reply_value(start_recording_to("by-start")).is_object());
  wait_for_written(2);
  ASSERT_EQ(start(depth_request()), "json \"2\"");
  EXPECT_EQ(recording_status("1"), "json null");
  EXPECT_EQ(last_session_state(dir_ / "by-start.mcap"), "SESSION_STATE_CLEAN_STOP");

  ASSERT_TRUE(eventually([&] {
    auto set = live::current_frame_set(slot(), "2");
    return set && set->has_value();
  }));
  ASSERT_TRUE(reply_value(start_recording(quoted(dir_ / "by-stop.mcap"), "2")).is_object());
  ASSERT_TRUE(eventually([&] {
    const base::json::Value status = reply_value(recording_status("2"));
    return status.is_object() && status["writtenFrameSets"] != "0";
  }));
  ASSERT_EQ(stop("2"), "json null");
  EXPECT_EQ(recording_status("2"), "json null");
  EXPECT_EQ(last_session_state(dir_ / "by-stop.mcap"), "SESSION_STATE_CLEAN_STOP");
  EXPECT_THAT(names_in(dir_), ElementsAre("by-start.mcap", "by-stop.mcap"));
  EXPECT_EQ(writer_threads(), 0u);
}

TEST_F(RecordingEnds, ARefreshThatFindsTheCameraGoneFinishesTheRecordingAndLogsIt) {
  harness_.states->native->devices = std::make_shared<devices::SdkDevices>();
  start_streaming();
  ASSERT_TRUE(reply_value(start_recording_to("unplugged")).is_object());
  wait_for_written(2);
  world_.unplug(camera_);
  EXPECT_EQ(call("refresh_devices", R"({"state":null})"), "json []");
  EXPECT_EQ(recording_status(), "json null");
  EXPECT_THAT(names_in(dir_), ElementsAre("unplugged.mcap"));
  EXPECT_EQ(last_session_state(dir_ / "unplugged.mcap"), "SESSION_STATE_CLEAN_STOP");

  const base::json::Value log = reply_value(call("get_diagnostics", R"({"state":null})"));
  std::optional<base::json::Value> entry;
  for (const auto& e : log.is_array() ? log : log["entries"])
    if (e.contains("code") && e["code"] == "RECORDING_STOPPED_DEVICE_REMOVED") entry = e;
  ASSERT_TRUE(entry.has_value()) << base::json::dump_compact(log);
  EXPECT_EQ((*entry)["severity"], "warning");
  EXPECT_EQ((*entry)["actionKey"], "actions.refresh");
  EXPECT_EQ((*entry)["retryable"], true);
  world_.plug(camera_);
}

// A recording start that reaches its attach while the release at window
// close runs either is finished by the release or finds no session: it never
// attaches after the recording's stop only to be cut off by the session's,
// its file left unfinished at exit.
TEST_F(RecordingEnds, ARecordingStartDuringTheReleaseAtCloseNeverOutlivesIt) {
  auto paused = std::make_shared<RecordingWithAPause>(std::shared_ptr<live::LiveSessionSlot>(live_, &live_->slot()));
  harness_.states->native->recording = paused;
  start_streaming();
  // How long a start takes here, so the racer below is given ample time.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(reply_value(start_recording_to("measured")).is_object());
  const auto start_takes = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(reply_value(stop_recording()).is_object());

  std::future<std::string> racer;
  paused->after_stop_any = [&] {
    racer = std::async(std::launch::async, [&] { return start_recording_to("racer"); });
    (void)racer.wait_for(start_takes * 3 + std::chrono::milliseconds(500));
  };
  ASSERT_TRUE(shell::release_native_state(harness_.states->native, std::chrono::seconds(120)));
  ASSERT_TRUE(racer.valid());
  EXPECT_THAT(racer.get(), ::testing::StartsWith("reject "));
  EXPECT_FALSE((*recording().slot().lock())->has_value());
  EXPECT_THAT(names_in(dir_), ElementsAre("measured.mcap"));
}

// A refresh that holds the session lifecycle lock beyond the release's limit
// keeps the session and the SDK from their release, never the recording
// from its finish: what the process leaves at exit is the finished file.
TEST_F(RecordingEnds, TheReleaseAtCloseFinishesTheRecordingBehindAStalledRefresh) {
  auto stalled = std::make_shared<StalledRefresh>();
  harness_.states->native->devices = stalled;
  start_streaming();
  ASSERT_TRUE(reply_value(start_recording_to("closing")).is_object());
  wait_for_written(2);
  auto refresh = std::async(std::launch::async, [&] { return call("refresh_devices", R"({"state":null})"); });
  stalled->entered.wait();

  const bool released = shell::release_native_state(harness_.states->native, std::chrono::seconds(2));
  const std::set<std::string> left_at_exit = names_in(dir_);
  stalled->go_on.count_down();
  (void)refresh.get();
  // Before the mend the release is still waiting for the lock here; let it
  // end before the fixture does.
  EXPECT_TRUE(eventually([&] { return !(*recording().slot().lock())->has_value(); }));

  EXPECT_FALSE(released) << "the live session was stopped under a lock the refresh held";
  EXPECT_THAT(left_at_exit, ElementsAre("closing.mcap"));
  EXPECT_EQ(last_session_state(dir_ / "closing.mcap"), "SESSION_STATE_CLEAN_STOP");
}

// Long enough that the finish's own steps never go that long without a
// write on a busy machine under the sanitizers.
constexpr auto kReleaseLimit = std::chrono::seconds(2);

int slow_folder_flush(int fd) {
  std::this_thread::sleep_for(2 * kReleaseLimit);
  return ::fsync(fd);
}

// The folder's flush after the recording's rename takes longer than the
// release's limit, as on slow media: the release waits it out, and then
// stops the session and releases the SDK.
TEST_F(RecordingEnds, TheReleaseAtCloseWaitsOutASlowFlushOfTheRecording) {
  base::FileOps ops = base::real_file_ops();
  ops.fsync = slow_folder_flush;
  recording().file_ops_for_test = &ops;
  start_streaming();
  ASSERT_TRUE(reply_value(start_recording_to("slow")).is_object());
  wait_for_written(2);

  EXPECT_TRUE(shell::release_native_state(harness_.states->native, kReleaseLimit));
  // The stop holds the slot's lock to its end: before the mend the release
  // has left it behind, and it must end before the fixture does.
  EXPECT_FALSE((*recording().slot().lock())->has_value());
  EXPECT_THAT(names_in(dir_), ElementsAre("slow.mcap"));
  EXPECT_EQ(last_session_state(dir_ / "slow.mcap"), "SESSION_STATE_CLEAN_STOP");
  EXPECT_FALSE(**slot().current.lock()) << "the live session was left running";
}

// Starts and stops of recordings and sessions, and polls, from several
// threads: a recording never outlives its session, and no writer thread is
// left once everything has stopped.
TEST_F(RecordingEnds, RecordingAndSessionStartsAndStopsRace) {
  start_streaming();
  std::atomic<bool> done{false};
  std::atomic<int> violations{0};
  const auto current_id = [&]() -> std::string {
    auto current = slot().current.lock();
    if (!current || !**current) return {};
    return std::to_string((**current)->session_id);
  };
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {  // sessions come and go
    // Long enough between changes for some starts to get past their
    // snapshot, short enough that others are overtaken by a change.
    for (int i = 0; i < 6 && !done; ++i) {
      (void)start(depth_request());
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      if (i % 2 == 1) (void)stop(current_id());
    }
  });
  threads.emplace_back([&] {  // recordings of whatever session runs now
    for (int i = 0; !done; ++i) {
      const std::string id = current_id();
      if (id.empty()) continue;
      (void)start_recording(quoted(dir_ / ("race-" + std::to_string(i) + ".mcap")), id);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      (void)stop_recording(id);
    }
  });
  threads.emplace_back([&] {  // the page's poll, and the invariant under the lifecycle lock
    while (!done) {
      (void)recording_status(current_id());
      auto lifecycle = live::lock_session_lifecycle(slot());
      if (!lifecycle) continue;
      const std::string id = current_id();
      if (auto held = recording().slot().lock(); held && (*held)->has_value() && (**held)->session_id != id) {
        ++violations;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  threads.front().join();
  done = true;
  threads.clear();
  EXPECT_EQ(violations.load(), 0);
  (void)stop_recording(current_id());
  live_->stop_current_session();
  EXPECT_TRUE(eventually([] { return writer_threads() == 0; }));
  EXPECT_FALSE(names_in(dir_).empty()) << "no recording started during the race";
  const std::set<std::string> names = names_in(dir_);
  for (const std::string& name : names) {
    EXPECT_TRUE(name.ends_with(".mcap")) << name << " was left unfinished";
  }
  if (!names.empty()) {
    EXPECT_EQ(last_session_state(dir_ / *names.begin()), "SESSION_STATE_CLEAN_STOP");
  }
}

}  // namespace
}  // namespace capture
