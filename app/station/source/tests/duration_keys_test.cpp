// The configuration's seconds keys, from tiny to far beyond what a duration
// holds: a huge value behaves as no limit, and no later sum overflows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "app/station/source/station.h"
#include "app/station/source/tests/sim_station_fixture.h"

namespace station {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testing::shared_log;

constexpr auto kCeiling = std::chrono::seconds(1'000'000'000);

struct WalkCase {
  const char* key;
  const char* value;
  std::uint64_t estimated_ms;          // of a walk to the safe pose the arm already holds
  std::chrono::nanoseconds waited;     // the worker's wait after sending it
  std::chrono::nanoseconds port_wait;  // how long a reload waits for the port
};

class WalkDurations : public testing::SimStation, public ::testing::WithParamInterface<WalkCase> {};

// The arm stands at the safe pose, so the estimate is its floor of 300 ms
// whenever the time-out allows it.
INSTANTIATE_TEST_SUITE_P(
    Keys, WalkDurations,
    ::testing::Values(WalkCase{"timeout_s", "20.0", 300, 600ms, 23s},
                      WalkCase{"timeout_s", "1e-300", 0, 0ms, 3s},
                      WalkCase{"timeout_s", "0.25", 250, 250ms, 3250ms},
                      WalkCase{"timeout_s", "999999999.0", 300, 600ms, 999'999'999s + 3s},
                      WalkCase{"timeout_s", "1e9", 300, 600ms, kCeiling + 3s},
                      WalkCase{"timeout_s", "9.2e9", 300, 600ms, kCeiling + 3s},
                      WalkCase{"timeout_s", "9.3e9", 300, 600ms, kCeiling + 3s},
                      WalkCase{"timeout_s", "1e10", 300, 600ms, kCeiling + 3s},
                      WalkCase{"timeout_s", "1.7976931348623157e308", 300, 600ms, kCeiling + 3s},
                      WalkCase{"settle_s", "0.0", 300, 300ms, 23s},
                      WalkCase{"settle_s", "-0.0", 300, 300ms, 23s},
                      WalkCase{"settle_s", "1e-300", 300, 300ms, 23s},
                      WalkCase{"settle_s", "1e10", 300, 20s, 23s},
                      WalkCase{"settle_s", "1.7976931348623157e308", 300, 20s, 23s}),
    [](const auto& param_info) { return std::string(param_info.param.key) + "_" + std::to_string(param_info.index); });

TEST_P(WalkDurations, AWalkWaitsWithinTheTimeOut) {
  const WalkCase& c = GetParam();
  testing::ConfigText text;
  text.robot[c.key] = c.value;
  auto station = open(text);
  ASSERT_TRUE(station);
  EXPECT_EQ(station->port_wait().limit, c.port_wait);
  const auto before = clock->monotonic_now();
  auto reply = station->command(command::safe, Value::object());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["estimated_move_ms"], c.estimated_ms);
  EXPECT_EQ(clock->monotonic_now() - before, c.waited);
}

// A configuration re-read in place (here after a speed write-back) moves
// both the walk's wait and the port wait a later load allows the worker.
using ReReadDurations = testing::SimStation;

TEST_F(ReReadDurations, AReReadTimeOutMovesEveryWait) {
  struct Case {
    const char* opened;
    const char* reread;
    std::chrono::nanoseconds port_wait;
  };
  for (const Case& c : {Case{"5.0", "57.0", 60s}, Case{"57.0", "0.25", 3250ms}}) {
    SCOPED_TRACE(c.reread);
    testing::ConfigText text;
    text.robot["timeout_s"] = c.opened;
    auto station = open(text);
    ASSERT_TRUE(station);
    text.robot["timeout_s"] = c.reread;
    testing::write_text(dir.path() / "config.kelmor.toml", text.str());
    auto reply = station->command(command::set_move_speed, Value{{"speed", 250}});
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ((*reply)["reloaded"], true);
    {
      std::lock_guard lock(station->shared().mutex);
      ASSERT_TRUE(station->shared().fields.walk_params);
      EXPECT_EQ(station->shared().fields.walk_params->wait_cap + 3s, c.port_wait);
    }
    const Station::PortWait wait = station->port_wait();
    EXPECT_EQ(wait.limit, c.port_wait);
    // The next case opens the same port: its worker lets go of it on its own
    // thread, which a loaded machine may not have run yet.
    station.reset();
    ASSERT_TRUE(wait.release && wait.release->wait_closed(60s)) << "the station never let go of its port";
  }
}

struct ManualCase {
  const char* value;
  const char* shown;           // the limit as the release line prints it
  std::uint64_t seconds_left;  // right after the release
  bool locks_after_an_hour;    // the next Read retracts and parks
};

class ManualWindowLimits : public testing::SimStation, public ::testing::WithParamInterface<ManualCase> {};

INSTANTIATE_TEST_SUITE_P(Values, ManualWindowLimits,
                         ::testing::Values(ManualCase{"0.0", "0s", 0, true}, ManualCase{"1e-300", "0s", 0, true},
                                           ManualCase{"600.0", "600s", 600, true},
                                           ManualCase{"3601.5", "3601.5s", 3602, false},
                                           ManualCase{"999999999.0", "999999999s", 999'999'999, false},
                                           ManualCase{"1e9", "1000000000s", 1'000'000'000, false},
                                           ManualCase{"9.3e9", "1000000000s", 1'000'000'000, false},
                                           ManualCase{"1e10", "1000000000s", 1'000'000'000, false},
                                           ManualCase{"1.7976931348623157e308", "1000000000s", 1'000'000'000,
                                                      false}));

TEST_P(ManualWindowLimits, AHugeLimitKeepsTheWindowOpen) {
  const ManualCase& c = GetParam();
  testing::ConfigText text;
  text.robot["manual_limit_s"] = c.value;
  auto station = open(text);
  ASSERT_TRUE(station);
  auto released = station->command(command::release_torque, Value::object());
  ASSERT_TRUE(released) << released.error().message();
  const std::string line = shared_log(*station).back();
  EXPECT_NE(line.find(std::string("The window lasts at most ") + c.shown + ";"), std::string::npos) << line;
  EXPECT_TRUE(station->manual_window().released);
  EXPECT_EQ(station->manual_window().seconds_left, c.seconds_left);

  clock->advance(1h);
  ASSERT_TRUE(station->probe_arm());
  const auto log = shared_log(*station);
  const bool locked = std::any_of(log.begin(), log.end(), [](const std::string& entry) {
    return entry.starts_with("the manual teaching window hit its limit");
  });
  EXPECT_EQ(locked, c.locks_after_an_hour);
  EXPECT_EQ(station->manual_window().released, !c.locks_after_an_hour);
}

}  // namespace
}  // namespace station
