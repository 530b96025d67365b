// The manual teaching window on a manual clock, with the frames the
// simulated arm records.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/station/config/tests/config_text.h"
#include "app/station/source/station.h"
#include "app/station/source/tests/sim_station_fixture.h"
#include "tools/sim_arm/sim_arm.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using testing::ConfigText;

// Instructions in arrival order, torque writes shown with their value:
// "0B", "33", "03=0".
std::string frames(const sim_arm::SimArm& sim) {
  std::string out;
  for (const auto& request : sim.requests()) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", request.instruction);
    if (request.instruction == 0x03 && !request.parameters.empty()) {
      out += fmt::format("={}", request.parameters.back());
    }
  }
  return out;
}

using testing::shared_log;

using ManualWindowTest = testing::SimStation;

const std::string kRelease = "0B 33 33 33 33 33 33 0B 03=0 03=0 03=0 03=0 03=0 03=0";

TEST_F(ManualWindowTest, ReleaseOpensTheWindowAndItsLimitLocksAgain) {
  auto station = open();
  ASSERT_TRUE(station);
  auto released = station->command(command::release_torque, base::json::Value::object());
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_TRUE(released->is_null());
  // Moves and torque writes get no reply: wait until the arm has seen them.
  ASSERT_TRUE(sim->wait_for_requests(14, std::chrono::seconds(2)));
  EXPECT_EQ(frames(*sim), kRelease);
  const auto log = shared_log(*station);
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log.front().starts_with("walk to the safe pose once before releasing torque: park [2043, 2092, 1195, "
                                      "1250, 2000, 1200] (exact mode).\n  confirmation channel 0x0B; confirmation "
                                      "band Joint 1\u226420 "))
      << log.front();
  EXPECT_NE(log.front().find("(**provisional tolerance**"), std::string::npos);
  EXPECT_EQ(log.back(),
            "Torque released (manual teaching window): you can move the arm by hand to the position to record; "
            "\"Read\" and \"Record current position\" still work.\n  Note: it will not hold itself after you let go; "
            "support it before letting go.\n  The window lasts at most 600s; on timeout the torque is retracted "
            "automatically and the arm returns to the safe pose. You can also click \"Lock torque (return to the "
            "safe pose)\" to end it early.");
  EXPECT_EQ(station->manual_window().seconds_left, 600u);
  EXPECT_TRUE(station->manual_window().released);
  EXPECT_EQ(station->activity(), StationActivity::ManualWindow);
  {
    std::lock_guard lock(station->shared().mutex);
    EXPECT_EQ(station->shared().fields.state_code, 4);
  }

  // Released again: nothing goes out.
  sim->clear_received();
  ASSERT_TRUE(station->command(command::release_torque, base::json::Value::object()));
  EXPECT_EQ(frames(*sim), "");
  EXPECT_EQ(shared_log(*station).back(), "Manual teaching in progress: the torque is already released, nothing to do");

  clock->advance(std::chrono::milliseconds(599'800));
  EXPECT_EQ(station->manual_window().seconds_left, 1u);

  // Past the deadline the next arm operation locks and parks first.
  clock->advance(std::chrono::milliseconds(300));
  EXPECT_EQ(station->manual_window().seconds_left, 0u);
  const std::size_t before = shared_log(*station).size();
  ASSERT_TRUE(station->probe_arm());
  const auto after = shared_log(*station);
  ASSERT_GT(after.size(), before);
  EXPECT_EQ(after[before],
            "the manual teaching window hit its limit (600s): automatically retract the torque and return to the "
            "safe pose");
  EXPECT_TRUE(after.back().starts_with("locked the torque and sent the joint move back to the safe pose ([2043, "
                                       "2092, 1195, 1250, 2000, 1200], exact mode;"))
      << after.back();
  EXPECT_FALSE(station->manual_window().released);
  ASSERT_TRUE(sim->wait_for_requests(14, std::chrono::seconds(2)));
  EXPECT_EQ(frames(*sim), "03=1 03=1 03=1 03=1 03=1 03=1 0B 33 33 33 33 33 33 0B");
}

TEST_F(ManualWindowTest, TheHardGateOnAFrozenCacheWritesNoServo) {
  ConfigText text;
  text.robot["park_confirm_required"] = "true";
  text.robot["park_counts_tolerance"] = "[20, 20, 20, 20, 20, 20]";
  auto station = open(text);
  ASSERT_TRUE(station);
  auto refused = station->command(command::release_torque, base::json::Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "arm_not_at_park");
  EXPECT_EQ(frames(*sim).find("03"), std::string::npos) << frames(*sim);
  EXPECT_FALSE(station->manual_window().released);
}

}  // namespace
}  // namespace station
