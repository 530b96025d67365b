// The end of a run on the simulated arm: the park and the hand-back, queued
// walks dropped, a park that fails, and `stop` idle, twice and racing a run
// thread's own wrap-up.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <latch>

#include "app/station/config/tests/config_text.h"
#include "app/station/source/station.h"
#include "app/station/source/tests/run_station_fixture.h"
#include "base/thread.h"

namespace station {
namespace {

using base::json::Value;
using testing::ownership;
using testing::shared_log;

// The park is one walk to the safe pose: a read and six exact frames.
std::size_t park_moves(const sim_arm::SimArm& sim) {
  std::size_t frames = 0;
  for (const auto& request : sim.requests()) frames += request.instruction == 0x33 ? 1 : 0;
  return frames / 6;
}

class RunEnd : public testing::RunStation {
 protected:
  std::shared_ptr<Station> started() {
    auto station = open_run();
    if (!station) return nullptr;
    auto reply = station->command(command::start, Value::object());
    EXPECT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(ownership(*station), std::make_pair(std::uint8_t{1}, true));
    return station;
  }
};

TEST_F(RunEnd, ParkHandsBackAndDropsQueuedWalks) {
  auto station = started();
  ASSERT_TRUE(station);
  {
    std::lock_guard lock(station->shared().mutex);
    station->shared().fields.walk_waiting = QueuedWalk{"near.up", {2048, 2000, 2048, 2048, 2048, 1200}};
  }
  ASSERT_TRUE(station->finish_run());
  EXPECT_EQ(ownership(*station), std::make_pair(std::uint8_t{0}, false));
  const auto log = shared_log(*station);
  const auto dropped = std::find(log.begin(), log.end(),
                                 "Calibration finished: dropped the queued walk near.up ([2048, 2000, 2048, 2048, 2048, "
                                 "1200]) (no walk is carried over when the run ends; go back to the safe pose first)");
  ASSERT_NE(dropped, log.end());
  EXPECT_EQ(*(dropped + 1), "safe pose: [2043, 2092, 1195, 1250, 2000, 1200]");
  EXPECT_EQ(log.back(), "Calibration complete");
  {
    std::lock_guard lock(station->shared().mutex);
    EXPECT_FALSE(station->shared().fields.walk_waiting);
  }
  ASSERT_TRUE(sim->wait_for_requests(7, std::chrono::seconds(2)));
  EXPECT_EQ(park_moves(*sim), 1u);

  // Nothing owned any more: a second end parks nothing.
  ASSERT_TRUE(station->finish_run());
  EXPECT_EQ(park_moves(*sim), 1u);
}

TEST_F(RunEnd, AParkThatFailsStillHandsTheArmBack) {
  auto station = started();
  ASSERT_TRUE(station);
  sim->set_stalled(true);
  auto ended = station->finish_run();
  sim->set_stalled(false);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code(), "arm_io");
  EXPECT_EQ(ownership(*station), std::make_pair(std::uint8_t{0}, false));
  const auto log = shared_log(*station);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3],
            "failed to end the calibration run: the joint move back to the safe pose was not sent: " + ended.error().text());
  EXPECT_EQ(log[log.size() - 2],
            "  ownership has been handed back to the operator: hold the arm, then click \"Lock torque (return to the "
            "safe pose)\"");
  EXPECT_EQ(log.back(), "Calibration run: computation finished; the arm is handed back to idle tools");
  EXPECT_EQ(station->log_lines().back(),
            fmt::format("Parking failed ({}): arm ownership has been handed back, but **the arm may not be in the safe "
                        "pose**; confirm by hand before operating it",
                        ended.error().text()));
}

TEST_F(RunEnd, StopWhileIdleTwice) {
  auto station = open_run();
  ASSERT_TRUE(station);
  for (int i = 0; i < 2; ++i) {
    auto reply = station->command(command::stop, Value::object());
    ASSERT_TRUE(reply);
    EXPECT_EQ(base::json::dump_compact(*reply), R"({"note":"idle: no calibration is running","stopped":false})");
  }
  const auto log = station->log_lines();
  EXPECT_EQ(std::count(log.begin(), log.end(), "'Stop': idle, no calibration is running (stop is idempotent)"), 2);
  EXPECT_TRUE(sim->requests().empty());
}

// A stand-in run thread: once let go it claims the wrap-up as the real one
// does and, if it won, parks through the station.
TEST_F(RunEnd, StopRacingTheRunsWrapUpParksOnce) {
  std::map<std::string, int> parked_by;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto go = std::make_shared<std::latch>(1);
    runs.after_start = [go](RunControl& control) {
      auto thread = base::spawn_named("station-run", [&control, go](std::stop_token) {
        go->wait();
        bool unclaimed = false;
        if (control.wrap_up_claimed->compare_exchange_strong(unclaimed, true)) {
          control.status->update([](RunStatus& status) {
            status.phase = 7;
            status.captured = 3;
          });
          if (auto station = control.station.copy().lock()) (void)station->finish_run();
        }
        control.running->store(false);
      });
      ASSERT_TRUE(thread);
      control.thread.set(std::move(*thread));
    };
    auto station = started();
    ASSERT_TRUE(station);
    sim->clear_received();
    // Let go before stop, beside it, or after it: each side wins sometimes.
    if (round % 3 == 0) {
      go->count_down();
      // The run claims its wrap-up first; stop arrives while it parks (or after).
      for (int i = 0; i < 1000 && !station->run_control().wrap_up_claimed->load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::thread releaser([go, round] {
      if (round % 3 == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 == 1 ? 0 : 3));
      go->count_down();
    });
    auto reply = station->command(command::stop, Value::object());
    releaser.join();
    ASSERT_TRUE(reply) << reply.error().message();
    // A run that ended entirely before stop looked is idle to stop; either
    // way the arm was parked once.
    const std::string by = (*reply)["stopped"] == true ? (*reply)["parked_by"].get<std::string>() : "run";
    ++parked_by[by];
    if ((*reply)["stopped"] == true) {
      EXPECT_EQ((*reply)["captured"], by == "run" ? 3 : 0);
      EXPECT_EQ((*reply)["note"], by == "stop"
                                      ? "This run was cancelled: the arm is back in the safe pose and ownership has "
                                        "been handed back; the captured pictures and run manifest are kept (for "
                                        "manual inspection)"
                                      : "This run already finished by itself: parking and handing ownership back "
                                        "were done by the run's wrap-up");
    }
    auto left = station->run_control().take_thread();
    EXPECT_TRUE(!left || (*reply)["stopped"] == false) << "stop takes the thread and joins it";
    if (left) left->join();  // idle to stop: the run had ended and still holds its handle
    ASSERT_TRUE(sim->wait_for_requests(7, std::chrono::seconds(2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(park_moves(*sim), 1u) << "exactly one park, by " << by;
    EXPECT_EQ(ownership(*station), std::make_pair(std::uint8_t{0}, false));
  }
  EXPECT_EQ(parked_by["stop"] + parked_by["run"], 6);
}

}  // namespace
}  // namespace station
