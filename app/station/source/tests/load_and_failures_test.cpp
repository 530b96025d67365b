// Configuration loading over the simulated arm (the retry pauses, the port
// of a previous station still in a walk), a torque write refused by the
// line at servo 2, and a worker that answers the read job with a walk.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>

#include "app/station/config/tests/config_text.h"
#include "app/station/source/load_config.h"
#include "app/station/source/runtime.h"
#include "app/station/source/station.h"
#include "app/station/source/stub_source.h"
#include "app/station/source/tests/sim_station_fixture.h"
#include "base/clock.h"
#include "tools/sim_arm/sim_arm.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::ConfigText;

// The system clock whose sleeps are counted and can act at a given count.
class CountingClock final : public base::Clock {
 public:
  // Times come straight from the system clock; only sleeps are instrumented.
  std::chrono::system_clock::time_point wall_now() const override { return base::system_clock().wall_now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return base::system_clock().monotonic_now();
  }
  // Counts the sleep and calls on_sleep with the new count before sleeping, so a hook can inspect
  // or change things mid-pause, before the next attempt. The count is 1 on the first pause.
  void sleep_for(std::chrono::nanoseconds duration) const override {
    const int count = ++sleeps;
    if (on_sleep) on_sleep(count);
    base::system_clock().sleep_for(duration);
  }
  // mutable because sleep_for is const and still has to count.
  mutable std::atomic<int> sleeps{0};
  std::function<void(int)> on_sleep;
};

// Loads go through a StationRuntime that starts on the stub, so each test can watch the switch
// from stub to station.
class LoadOnSimArm : public testing::SimStation {
 protected:
  fs::path config() const { return dir.path() / "config.kelmor.toml"; }
  void write_config(ConfigText text) {
    // Points the configuration at the simulated arm's port, quoted as a TOML string.
    text.robot["port"] = "\"" + sim->port_path() + "\"";
    testing::write_text(config(), text.str());
  }
  // A load of config() into the runtime; the load and the station it opens
  // keep time on `timing`, or on the system clock.
  std::expected<StationStatus, SourceReason> load(std::shared_ptr<const StationClock> timing = nullptr) {
    // Blocks until the load finishes. tty_class_dir sits in the temporary directory, and the
    // console is the fixture's.
    return load_station_config_blocking(
        config(), runtime, nullptr,
        {.tty_class_dir = dir.path() / "tty", .clock = std::move(timing), .console = console});
  }
  // Null when the runtime's current source is not a Station, for example still the stub after a
  // failed load.
  std::shared_ptr<Station> loaded_station() { return std::dynamic_pointer_cast<Station>(runtime.current_source()); }
  // The station loaded with these settle and time-out seconds; its walks
  // sleep them on the real clock.
  std::shared_ptr<Station> load_walking_station(ConfigText& text, const char* settle_s, const char* timeout_s) {
    // Both keys are written before the load, so the loaded station's walks really sleep these
    // seconds. That keeps its port busy long enough for another load to overlap.
    text.robot["settle_s"] = settle_s;
    text.robot["timeout_s"] = timeout_s;
    write_config(text);
    auto loaded = load();
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded_station();
  }
  // Starts on a StubSource under kStubLabel.
  StationRuntime runtime{std::make_shared<StubSource>(nullptr), std::string(kStubLabel), std::nullopt};
};

TEST_F(LoadOnSimArm, SucceedsAtTheThirdAttemptWithTheSwitchingStubMeanwhile) {
  write_config(ConfigText{});
  // Another holder of the arm's lock, let go during the second pause.
  const int holder = ::open(sim->port_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  auto counting = std::make_shared<CountingClock>();
  std::vector<StationStatus> seen;
  // Each pause records the runtime status. Closing the holder in the second pause frees the lock,
  // so attempts one and two fail and the third succeeds; hence exactly two sleeps.
  counting->on_sleep = [&](int count) {
    seen.push_back(runtime.status());
    if (count == 2) ::close(holder);
  };
  auto status = load(counting);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(counting->sleeps.load(), 2);
  const std::string reply = base::json::dump_compact(station_status_value(*status));
  // The status JSON is checked only at its start and end, since the middle holds capability text.
  EXPECT_TRUE(reply.starts_with(R"({"capability":{"available":false,"evidence":"This source is the **real station)"))
      << reply;
  EXPECT_TRUE(reply.ends_with(R"(,"simulated":true},"reason":null,"source":"station"})")) << reply;
  ASSERT_EQ(seen.size(), 2u);
  // During both pauses the runtime reports the stub with the switching reason, not the failed
  // attempt's error.
  for (const StationStatus& between : seen) {
    EXPECT_EQ(between.source, "stub");
    ASSERT_TRUE(between.reason);
    EXPECT_EQ(between.reason->code, "station_config");
    EXPECT_EQ(between.reason->message, "switching station configuration");
  }
  EXPECT_EQ(runtime.status().source, "station");
}

TEST_F(LoadOnSimArm, ALoadDuringThePreviousStationsWalkWaitsForItsPort) {
  ConfigText text;
  auto previous = load_walking_station(text, "1.5", "2.0");
  ASSERT_TRUE(previous);
  // The thread owns the previous station and drops it after the walk, so its port is only given up
  // once the walk and its wait end.
  std::thread walk([station = std::move(previous)]() mutable {
    (void)station->command(command::safe, Value::object());
    station.reset();
  });
  // Polls up to 200 × 5 ms = 1 s for a request on the simulated arm, so the walk holds the port
  // before the load starts.
  for (int i = 0; i < 200 && sim->requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(sim->requests().empty()) << "the walk never reached the arm";

  // Five attempts 120 ms apart would all meet the walking worker's lock.
  auto counting = std::make_shared<CountingClock>();
  // Zero sleeps shows the load waited for the walking worker's port in one go instead of spending
  // its retry pauses.
  auto second = load(counting);
  walk.join();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(counting->sleeps.load(), 0) << "the load spent retry pauses on the previous worker's port";
  EXPECT_EQ(runtime.status().source, "station");
}

TEST_F(LoadOnSimArm, ALoadAfterAReReadLoweredTheTimeOutWaitsForTheWalkTakenBeforeIt) {
  // The write-backs that re-read the configuration while a cell walk runs:
  // the speed setting, and the edit of another cell (whose walk queues).
  const std::pair<StationCommand, Value> rereads[] = {
      {command::set_move_speed, Value{{"speed", 250}}},
      {command::nudge_to, Value{{"movement", "near"}, {"pose", "up"}, {"joint", "j2"}, {"text", "+10"}}},
  };
  for (const auto& [reread, args] : rereads) {
    SCOPED_TRACE(reread.name());
    // The cell walk outlasts the lowered time-out's port wait and the five
    // attempts after it together.
    ConfigText text;
    {
      // A 5 s settle with a 20 s time-out keeps the cell walk on the port long after the re-read.
      auto previous = load_walking_station(text, "5.0", "20.0");
      ASSERT_TRUE(previous);
      // Clearing earlier requests lets wait_for_requests below count only the walk's.
      sim->clear_received();
      auto walk = previous->command(command::nudge_to, Value{{"movement", "near"}, {"pose", "center"}, {"walk", true}});
      ASSERT_TRUE(walk) << walk.error().message();
      // requested = moving shows the walk was queued and the command returned at once.
      ASSERT_EQ((*walk)["walk"]["requested"], "moving");
      // Once the move is on the line, the walk thread holds the old time-out.
      ASSERT_TRUE(sim->wait_for_requests(1, std::chrono::seconds(20))) << "the walk never reached the arm";

      // The file now lowers timeout_s to 0.25, and the re-read command loads it while the walk
      // still runs under the old 20 s.
      text.robot["timeout_s"] = "0.25";
      write_config(text);
      auto reply = previous->command(reread, args);
      ASSERT_TRUE(reply) << reply.error().message();
      // reloaded = true confirms the station took the new time-out.
      ASSERT_EQ((*reply)["reloaded"], true);
    }

    auto counting = std::make_shared<CountingClock>();
    // The new load must still wait for the walk started under the old, longer time-out. A port
    // wait taken from 0.25 s would run out first and force retry pauses.
    auto second = load(counting);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(counting->sleeps.load(), 0) << "the load spent retry pauses on the previous worker's port";
    EXPECT_EQ(runtime.status().source, "station");
  }
}

// Torque writes to servo 2 are refused by the line itself.
class FailingServoTwo final : public SerialSyscalls {
 public:
  // Fails with EIO any frame of at least five bytes whose first two bytes are 0xFF, third is 2 and
  // fifth is 0x03; every other write goes to the base SerialSyscalls. The size check comes first,
  // so short writes are never indexed past their end.
  ssize_t write(int fd, const void* data, size_t size) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (size >= 5 && bytes[0] == 0xFF && bytes[1] == 0xFF && bytes[2] == 2 && bytes[4] == 0x03) {
      errno = EIO;
      return -1;
    }
    return SerialSyscalls::write(fd, data, size);
  }
};

using testing::shared_log;

class TorqueOnAFailingLine : public testing::SimStation {
 protected:
  // Writes the default configuration and opens it with the failing syscalls injected. syscalls is
  // passed by address, so it must outlive the returned station. On failure the EXPECT records it
  // and nullptr is returned, so the caller's ASSERT stops the test.
  std::shared_ptr<Station> open_failing(SerialSyscalls& syscalls) {
    testing::write_text(dir.path() / "config.kelmor.toml", ConfigText{}.str());
    auto station = Station::open(dir.path() / "config.kelmor.toml", nullptr, sim->port_path(),
                                 {.tty_class_dir = dir.path() / "tty", .clock = clock, .syscalls = &syscalls,
                                  .console = console});
    EXPECT_TRUE(station) << station.error().message;
    return station ? *station : nullptr;
  }
};

TEST_F(TorqueOnAFailingLine, ReleaseAndLockStopAtServoTwoInTheErrorState) {
  FailingServoTwo syscalls;
  auto station = open_failing(syscalls);
  ASSERT_TRUE(station);
  // The release fails partway with arm_torque_partial; the last two log lines are the failure and
  // the warning to hold the arm.
  auto released = station->command(command::release_torque, Value::object());
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().code(), "arm_torque_partial");
  auto log = shared_log(*station);
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log[log.size() - 2].starts_with("releasing torque failed: ")) << log[log.size() - 2];
  EXPECT_EQ(log.back(),
            "  some servos may already be limp: hold the arm, then click \"Lock torque (return to the safe pose)\"");
  {
    std::lock_guard lock(station->shared().mutex);
    // The failed release leaves state_code at 5; the same value is checked again after the failed
    // lock.
    EXPECT_EQ(station->shared().fields.state_code, 5);
    // The window never opened: nothing but a lock may follow.
    station->shared().fields.manual_deadline = clock->monotonic_now() + std::chrono::seconds(600);
  }

  // With a deadline set by hand, the failing lock must keep it: the last log line says the window
  // stays open, and manual_deadline still has a value.
  auto locked = station->command(command::lock_torque, Value::object());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code(), "arm_torque_partial");
  log = shared_log(*station);
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log[log.size() - 2].starts_with("locking the torque failed: ")) << log[log.size() - 2];
  EXPECT_EQ(log.back(),
            "  the torque may have been written only partially: hold the arm and verify manually; the window stays "
            "open");
  std::lock_guard lock(station->shared().mutex);
  EXPECT_EQ(station->shared().fields.state_code, 5);
  EXPECT_TRUE(station->shared().fields.manual_deadline.has_value());
}

// With park_counts_tolerance set, the release plan's first log line names each joint's band and
// carries only the fixed note, with no provisional one.
TEST_F(TorqueOnAFailingLine, TheReleasePlanWithAConfiguredBandHasNoProvisionalNote) {
  ConfigText text;
  text.robot["park_counts_tolerance"] = "[20, 21, 22, 23, 24, 25]";
  auto station = open(text);
  ASSERT_TRUE(station);
  ASSERT_TRUE(station->command(command::release_torque, Value::object()));
  const auto log = shared_log(*station);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(),
            "walk to the safe pose once before releasing torque: park [2043, 2092, 1195, 1250, 2000, 1200] (exact "
            "mode).\n  confirmation channel 0x0B; confirmation band Joint 1\u226420 Joint 2\u226421 Joint 3\u226422 "
            "Joint 4\u226423 Joint 5\u226424 Joint 6\u226425; park_confirm_required = false (report-only: releases "
            "even when unconfirmed, and the conclusion goes into the reply and the log).\n  Note: the confirmation "
            "band **takes part in no motion decision**; it only decides `confirmed` in this reply -- joint motion is "
            "open loop, so no reading can prove where this move ended up.");
}

// Answers every job with an empty walk report.
class WalkAnsweringWorker final : public ArmWorker {
 public:
  // Every job, the read included, gets a Walk reply, so the station receives the wrong kind of
  // reply.
  ArmResult submit(ArmJob) override { return ArmReply{arm_reply::Walk{}}; }
  bool is_running() const override { return true; }
};

TEST_F(LoadOnSimArm, AWalkReplyToTheReadJobIsRefused) {
  testing::write_text(config(), ConfigText{}.str());
  // start_worker replaces the arm worker with WalkAnsweringWorker, ignoring the transport and
  // clock it is handed.
  auto station = Station::open(
      config(), nullptr, sim->port_path(),
      {.tty_class_dir = dir.path() / "tty",
       .clock = clock,
       .start_worker = [](SerialTransport, std::shared_ptr<const StationClock>)
           -> std::expected<std::shared_ptr<ArmWorker>, ArmError> { return std::make_shared<WalkAnsweringWorker>(); },
       .console = console});
  ASSERT_TRUE(station) << station.error().message;
  auto read = (*station)->command(command::read_pose, Value::object());
  ASSERT_FALSE(read);
  // A read that gets a Walk instead of joint counts fails as station_internal.
  EXPECT_EQ(read.error().code(), "station_internal");
  EXPECT_NE(read.error().message().find("the read job returned fewer than 6 joint counts"), std::string::npos)
      << read.error().message();
  // probe_arm also fails with station_internal against this worker.
  auto probe = (*station)->probe_arm();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().code(), "station_internal");
}

}  // namespace
}  // namespace station
