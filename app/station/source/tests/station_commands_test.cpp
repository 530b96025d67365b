// Station commands that act on the arm or only log, on the simulated arm.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/station/config/tests/config_text.h"
#include "app/station/source/station.h"
#include "app/station/source/tests/fake_sources.h"
#include "app/station/source/tests/sim_station_fixture.h"
#include "tools/sim_arm/sim_arm.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::ConfigText;

// Joins the instruction byte of each request the arm received as two uppercase hex digits, with
// single spaces between. For example, 0x0B followed by 0x33 gives "0B 33". With no requests the
// result is empty.
std::string instructions(const sim_arm::SimArm& sim) {
  std::string out;
  for (const auto& request : sim.requests()) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", request.instruction);
  return out;
}

using StationCommands = testing::SimStation;

TEST_F(StationCommands, DeviceCommandsAreRefusedAndLogged) {
  auto station = open();
  ASSERT_TRUE(station);
  // Every one of the three device commands fails with device_unavailable. The refusal text becomes
  // the last log line, and no request reaches the arm.
  for (const StationCommand command : {command::retry_device, command::restore_product_mode, command::use_device}) {
    auto reply = station->command(command, Value::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), "device_unavailable");
    EXPECT_TRUE(reply.error().message().ends_with("restoring product mode(real hardware unverified, and it will not "
                                                  "guess a conclusion on behalf of the device layer)"));
    EXPECT_EQ(station->log_lines().back(), reply.error().message());
  }
  EXPECT_TRUE(instructions(*sim).empty());
}

TEST_F(StationCommands, ViewCommandsLogWithAndWithoutALink) {
  auto bare = open();
  ASSERT_TRUE(bare);
  // Without a camera link, the preview switch and the view mode are only logged. set_view_mode
  // answers a null value.
  ASSERT_TRUE(bare->command(command::set_preview_visible, Value{{"visible", false}}));
  EXPECT_EQ(bare->log_lines().back(),
            "Preview switch recorded as 'off'; this station source has no camera link, so panes stays all false");
  auto mode = bare->command(command::set_view_mode, Value{{"mode", "depth"}});
  ASSERT_TRUE(mode);
  EXPECT_TRUE(mode->is_null());
  EXPECT_EQ(bare->log_lines().back(),
            "Picture switched to 'depth'; this station source has no camera link, so no selected view will produce a "
            "frame");
  // Releasing the first station frees the port. The reopen below then retries every 10 ms, up to
  // 100 times, because a station released a moment ago may still hold the port. These services
  // carry no clock, only the tty directory and the console.
  bare.reset();

  std::shared_ptr<Station> linked;
  for (int i = 0; i < 100 && !linked; ++i) {
    auto next = Station::open(dir.path() / "config.kelmor.toml", std::make_shared<testing::FakeLink>(),
                              sim->port_path(), {.tty_class_dir = dir.path() / "tty", .console = console});
    if (next) linked = *next;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(linked);
  // Empty arguments record the preview as 'on', the opposite of the explicit false above.
  ASSERT_TRUE(linked->command(command::set_preview_visible, Value::object()));
  EXPECT_EQ(linked->log_lines().back(),
            "Preview switch recorded as 'on'; there is a camera link, so panes follows the camera's real availability");
  ASSERT_TRUE(linked->command(command::set_view_mode, Value{{"mode", "stereo"}}));
  EXPECT_EQ(linked->log_lines().back(), "Picture switched to 'stereo'; frames come from pelvaron's camera session");
}

// Without its walk thread nobody would take a queued walk, and its hand-off
// would hold the arm from every other operation until the next reload.
TEST_F(StationCommands, WithoutItsWalkThreadACellWalkIsRefusedAndTheArmStaysFree) {
  // The start_walk seam fails with EAGAIN, so the station opens without a walk thread.
  auto station = open({}, nullptr, [](StationServices& services) {
    services.start_walk = [](auto&&...) -> std::expected<std::jthread, base::OsError> {
      return std::unexpected(base::OsError{EAGAIN, "start the thread station-walk"});
    };
  });
  ASSERT_TRUE(station);
  EXPECT_FALSE(station->has_walk_thread());
  const std::string refusal =
      "the walk thread of this station did not start, so edited cells cannot walk the arm; load the configuration "
      "again to retry";
  // Both the walk request and the plain cell edit succeed as commands but report the walk as
  // refused. Activity staying Nobody, and a read_pose that still works, show that no hand-off was
  // left holding the arm.
  auto walk = station->command(command::nudge_to, Value{{"movement", "near"}, {"pose", "up"}, {"walk", true}});
  ASSERT_TRUE(walk) << walk.error().message();
  EXPECT_EQ((*walk)["walk"]["requested"], "refused");
  EXPECT_EQ((*walk)["walk"]["reason"], refusal);
  auto edit = station->command(command::nudge_to,
                               Value{{"movement", "near"}, {"pose", "up"}, {"joint", "j1"}, {"text", "+5"}});
  ASSERT_TRUE(edit) << edit.error().message();
  EXPECT_EQ((*edit)["walk"]["requested"], "refused");
  EXPECT_EQ((*edit)["walk"]["reason"], refusal);
  EXPECT_EQ(station->activity(), StationActivity::Nobody);
  auto read = station->command(command::read_pose, Value::object());
  EXPECT_TRUE(read) << read.error().message();
}

TEST_F(StationCommands, SafeWalksToTheParkCounts) {
  auto station = open();
  ASSERT_TRUE(station);
  auto reply = station->command(command::safe, Value::object());
  ASSERT_TRUE(reply) << reply.error().message();
  // The requested counts are the park counts that the default configuration writes, as seen in the
  // file text checked in the speed test. The reply must begin with the "applied" key.
  EXPECT_EQ((*reply)["requested"].dump(), "[2043,2092,1195,1250,2000,1200]");
  EXPECT_EQ((*reply)["mode"], "exact");
  EXPECT_EQ((*reply)["confirmed"], false);
  EXPECT_EQ(base::json::dump_compact(*reply).substr(0, 12), R"({"applied":[)");
  // The arm sends no reply to these frames, so the test waits for all seven: one 0B followed by
  // six 33s.
  ASSERT_TRUE(sim->wait_for_requests(7, std::chrono::seconds(2)));
  EXPECT_EQ(instructions(*sim), "0B 33 33 33 33 33 33");
  EXPECT_TRUE(station->log_lines().back().starts_with("  estimated movement ")) << station->log_lines().back();
}

TEST_F(StationCommands, MoveJointInBothModesAndUnderTheManualWindow) {
  auto station = open();
  ASSERT_TRUE(station);
  // The default mode is exact and gives the same seven frames as safe. Sync mode with a speed
  // gives only two, a 0B and one 45.
  const Value counts = Value::array({2000, 2000, 2000, 2000, 2000, 1200});
  auto exact = station->command(command::move_joint, Value{{"counts", counts}});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ((*exact)["mode"], "exact");
  // Moves get no reply: wait until the arm has seen every frame.
  ASSERT_TRUE(sim->wait_for_requests(7, std::chrono::seconds(2)));
  EXPECT_EQ(instructions(*sim), "0B 33 33 33 33 33 33");

  sim->clear_received();
  auto sync = station->command(command::move_joint, Value{{"counts", counts}, {"mode", "sync"}, {"speed", 500}});
  ASSERT_TRUE(sync) << sync.error().message();
  EXPECT_EQ((*sync)["mode"], "sync");
  ASSERT_TRUE(sim->wait_for_requests(2, std::chrono::seconds(2)));
  EXPECT_EQ(instructions(*sim), "0B 45");

  // A speed of 0 is refused as invalid_args.
  auto zero = station->command(command::move_joint, Value{{"counts", counts}, {"speed", 0}});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code(), "invalid_args");

  ASSERT_TRUE(station->command(command::release_torque, Value::object()));
  ASSERT_TRUE(sim->wait_for_requests(16, std::chrono::seconds(2)));
  sim->clear_received();
  auto refused = station->command(command::move_joint, Value{{"counts", counts}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "arm_busy");
  EXPECT_TRUE(refused.error().message().starts_with("cannot move a joint right now: Manual teaching: torque is "
                                                    "released"));
  EXPECT_TRUE(instructions(*sim).empty());
}

TEST_F(StationCommands, ReadPoseAnswersTheCache) {
  auto station = open();
  ASSERT_TRUE(station);
  // The answer comes from the cache. The only request sent is the single 0B read, and the note
  // warns that the counts may be stale.
  auto reply = station->command(command::read_pose, Value::object());
  ASSERT_TRUE(reply) << reply.error().message();
  const std::string readout = "Joint 1=2043 Joint 2=2092 Joint 3=1195 Joint 4=1250 Joint 5=2000 Joint 6=1200";
  EXPECT_EQ(base::json::dump_compact(*reply),
            R"({"cells":["2043","2092","1195","1250","2000","1200"],"confirms_motion":false,)"
            R"("joints":[2043,2092,1195,1250,2000,1200],"note":"This is the last state in the AT32 cache (the 6 servo )"
            R"(positions starting at offset 12 of 0x0B),which may already be **stale**. Joint motion (0x45/0x33) is )"
            R"(written by the ESP32 straight to the servo bus and the AT32 never refreshes it, so right after ajoint )"
            R"(move this may still be the previous state. The value is for **diagnosis** only and does not )"
            R"x(constitute any motion **verification**.","readout":")x" + readout +
                R"(","source":"at32_cache","space":"servo_counts"})");
  EXPECT_EQ(station->log_lines().back(),
            "'Read': joint counts " + readout + " (AT32 cache, possibly not the motion that just finished)");
  EXPECT_EQ(instructions(*sim), "0B");
}

std::string read_file(const fs::path& path) {
  // Reads the whole file as bytes, so the comparisons are byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(StationCommands, SetMoveSpeedWritesTheRobotKeysOnce) {
  auto station = open();
  ASSERT_TRUE(station);
  const fs::path config = dir.path() / "config.kelmor.toml";
  const std::string before = read_file(config);
  // The configuration already has move_speed 300, so "before" is 300, yet "changed" is true
  // because the park keys are missing. park_time_ms is 20000/300 = 66.67, truncated to 66, and
  // exact_speed is 20000/66 = 303.03, giving 303.
  auto reply = station->command(command::set_move_speed, Value{{"speed", 300}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(base::json::dump_compact(*reply),
            R"({"before":300,"changed":true,"clamped":false,"exact_speed":303,"move_speed":300,)"
            R"("note":"config written back and reloaded: the next walk (including calibration capture) uses this )"
            R"(speed","park_speed":300,"park_time_ms":66,"reloaded":true,"speed":300})");
  const std::string after = read_file(config);
  EXPECT_NE(after.find("move_speed = 300\npark_counts = [2043, 2092, 1195, 1250, 2000, 1200]\npark_speed = 300\n"
                       "park_time_ms = 66\n"),
            std::string::npos)
      << after;
  // The file grows by exactly the two added park lines, so every existing line, including
  // move_speed, keeps its length.
  EXPECT_EQ(after.size(), before.size() + std::string("park_speed = 300\npark_time_ms = 66\n").size());
  {
    std::lock_guard lock(station->shared().mutex);
    const auto& lines = station->shared().fields.log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("walk speed set to 300: move_speed / park_speed = 300 (sync writes the speed register "
                              "directly), park_time_ms = 66 (the firmware derives speed = 20000/time_ms, about 303); "
                              "backup ");
    }));
  }

  // Repeating the same speed reports changed false. The file stays byte-identical, and the log
  // says that nothing was written.
  auto again = station->command(command::set_move_speed, Value{{"speed", 300}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["changed"], false);
  EXPECT_EQ(read_file(config), after);
  std::lock_guard lock(station->shared().mutex);
  const auto& lines = station->shared().fields.log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line == "walk speed is already 300 (both paths use this number): no file written and the arm was not moved";
  }));
}

TEST_F(StationCommands, ConfigurationEditsAreRefusedWhileTheArmIsOwned) {
  auto station = open();
  ASSERT_TRUE(station);
  const fs::path config = dir.path() / "config.kelmor.toml";
  const std::string before = read_file(config);
  // Each owner case starts from a default StationSharedFields, so only its one flag is set when
  // the edits are tried. Both delete_pose and clone_movement must then refuse with that owner's
  // busy reason. The final check proves that neither refusal touched the file.
  for (const auto& [set, reason] : testing::configuration_edit_owners()) {
    {
      std::lock_guard lock(station->shared().mutex);
      station->shared().fields = StationSharedFields{};
      set(station->shared().fields);
    }
    auto deleted = station->command(command::delete_pose, Value{{"movement", "near"}, {"pose", "up"}});
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().code(), "arm_busy");
    EXPECT_EQ(deleted.error().message(), "cannot delete pose right now: " + reason);
    auto cloned = station->command(command::clone_movement, Value{{"source", "near"}});
    ASSERT_FALSE(cloned);
    EXPECT_EQ(cloned.error().message(), "cannot add a pose group right now: " + reason);
  }
  EXPECT_EQ(read_file(config), before);
}

TEST_F(StationCommands, CloneAndDeleteWriteTheFileAndReload) {
  auto station = open();
  ASSERT_TRUE(station);
  const fs::path config = dir.path() / "config.kelmor.toml";
  // The default group "near" has two poses, center and up, and the clone copies both to "far".
  auto cloned = station->command(command::clone_movement, Value{{"source", "near"}, {"name", "far"}});
  ASSERT_TRUE(cloned) << cloned.error().message();
  EXPECT_EQ(base::json::dump_compact(*cloned),
            R"({"movement":"far","poses":["center","up"],"reloaded":true,"source":"near"})");
  EXPECT_EQ(station->log_lines().back(), "'Add group': copied far from near (2 poses)");
  EXPECT_NE(read_file(config).find("name = \"far\""), std::string::npos);

  // After this delete, "far" keeps only center.
  auto deleted = station->command(command::delete_pose, Value{{"movement", "far"}, {"pose", "up"}});
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(base::json::dump_compact(*deleted),
            R"({"label":"far.up","movement":"far","pose":"up","reloaded":true})");
  EXPECT_EQ(station->log_lines().back(), "'Delete pose': far.up removed from the config");

  // The last pose of a group stays.
  const std::string kept = read_file(config);
  // Deleting the last pose of a group is refused as station_config, and the file is left exactly
  // as it was.
  auto last = station->command(command::delete_pose, Value{{"movement", "far"}, {"pose", "center"}});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().code(), "station_config");
  EXPECT_EQ(read_file(config), kept);
}

}  // namespace
}  // namespace station
