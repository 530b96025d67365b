// Teaching and the run start on the simulated arm, with a run starter that
// records the plan: every refusal, the plan's fields, the arm ownership.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <thread>

#include "app/station/config/tests/config_text.h"
#include "app/station/source/station.h"
#include "app/station/source/tests/run_station_fixture.h"

namespace station {
namespace {

using base::json::Value;
using testing::ownership;
using testing::shared_log;
using testing::ConfigText;
using testing::taught_group;

// Joins the instruction byte of every request the simulated arm received as two-digit uppercase
// hex, separated by spaces; for example, 0x0B then 0x33 gives "0B 33". An empty string means the
// arm saw no traffic.
std::string instructions(const sim_arm::SimArm& sim) {
  std::string out;
  for (const auto& request : sim.requests()) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", request.instruction);
  return out;
}

std::string labels(const RunPlan& plan) {
  std::vector<std::string> out;
  for (const PlannedPose& pose : plan.poses) out.push_back(fmt::format("{}:{}.{}", pose.index, pose.movement, pose.pose));
  return fmt::format("{}", fmt::join(out, " "));
}

using Teaching = testing::RunStation;

// teach without auto is rejected as invalid_args. answered_while_held checks that the reply
// arrived while the station mutex was held. No log line mentions teach and the arm received
// nothing, so the refusal happens before any side effect.
TEST_F(Teaching, WithoutAutoIsRefusedBeforeAnything) {
  auto station = open_run();
  ASSERT_TRUE(station);
  std::expected<Value, CameraLinkError> reply;
  const auto teach_alone = [&] { reply = station->command(command::start, Value{{"teach", true}}); };
  EXPECT_TRUE(answered_while_held(*station, teach_alone)) << "the refusal waited for the station mutex";
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), "invalid_args");
  EXPECT_EQ(reply.error().message(),
            "the teach step only makes sense in automatic calibration mode: teach must be given together with auto");
  const auto log = station->log_lines();
  EXPECT_TRUE(std::none_of(log.begin(), log.end(),
                           [](const std::string& line) { return line.find("teach") != std::string::npos; }));
  EXPECT_TRUE(instructions(*sim).empty());
}

// continue_run with teach and auto walks only to the first group's center ("near", first count
// 1800), not to the second group. It reports the requested counts and exact mode.
TEST_F(Teaching, WalksExactlyToTheFirstGroupsCenter) {
  ConfigText text;
  text.movements = taught_group("near", 1800) + taught_group("far", 2200);
  auto station = open_run(text);
  ASSERT_TRUE(station);
  auto reply = station->command(command::continue_run, Value{{"teach", true}, {"auto", true}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["teach"], true);
  EXPECT_EQ((*reply)["movement"], "near");
  EXPECT_EQ((*reply)["pose"], "center");
  EXPECT_EQ((*reply)["counts"].dump(), "[1800,2048,2048,2048,2048,1200]");
  EXPECT_EQ((*reply)["report"]["requested"].dump(), "[1800,2048,2048,2048,2048,1200]");
  EXPECT_EQ((*reply)["report"]["mode"], "exact");
  EXPECT_EQ((*reply)["note"],
            "The teach step only sends the arm to the nearest position; the page overlays the teach frame, and the 3x5 "
            "run starts only after you confirm and click start");
  // One position read, then one exact frame per servo: target, then the
  // configured time.
  ASSERT_TRUE(sim->wait_for_requests(7, std::chrono::seconds(2)));
  // Seven requests: one read first, then six frames, one for each entry in the six-element counts.
  EXPECT_EQ(instructions(*sim), "0B 33 33 33 33 33 33");
  const auto requests = sim->requests();
  // Index 1 is the first frame after the read.
  EXPECT_EQ(requests[1].parameters, (sim_arm::Bytes{1, 0x08, 0x07, 0x20, 0x03}));  // 1800, 800 ms
  const auto log = station->log_lines();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(),
            "'Continue calibration': this station has no 'pause', so this command **runs one more whole round** (a "
            "new run directory, without overwriting the previous round)");
  // The second line is a travel estimate; only its prefix is fixed, so only the prefix is checked.
  EXPECT_TRUE(log[1].starts_with("  estimated movement ")) << log[1];
  EXPECT_EQ(log.back(),
            "'Continue calibration' teach step: sent a joint move to near.center and waited out the estimated travel + "
            "settle; this is open loop, with no position readback confirmation");
  // The teach step leaves ownership at code 0 and starts no run, so the arm is free again once the
  // walk is done.
  EXPECT_EQ(ownership(*station), std::make_pair(std::uint8_t{0}, false));
  EXPECT_EQ(runs.count(), 0u);
}

// Two configs that leave nothing to walk to: no group at all, or a first group without a center
// pose. Both give station_auto_poses_incomplete and send nothing to the arm. In the second case
// the log line names the movement while the reply message does not.
TEST_F(Teaching, NoGroupAndNoCenter) {
  struct Case {
    std::string movements, message, log;
  };
  const Case cases[] = {
      {"", "The config has no movement group: automatic calibration has no nearest position to walk to",
       "The config has no movement group: automatic calibration has no nearest position to walk to"},
      {"[[movements]]\nname = \"near\"\nup = [2048, 2000, 2048, 2048, 2048, 1200]\n",
       "The first movement group has no center pose: teach the center position first, then do automatic calibration",
       "movement 'near' has no center pose: teach the center position first, then do automatic calibration"},
  };
  for (const Case& c : cases) {
    ConfigText text;
    text.movements = c.movements;
    auto station = open_run(text);
    ASSERT_TRUE(station);
    auto reply = station->command(command::start, Value{{"teach", true}, {"auto", true}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), "station_auto_poses_incomplete");
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_EQ(station->log_lines().back(), c.log);
    EXPECT_TRUE(instructions(*sim).empty());
  }
}

using RunStart = testing::RunStation;

// near gets an extra tilt pose and "empty" has no counts at all. The plan is near's six poses plus
// far's five, 11 in total, with "empty" reported in skipped_movements instead of failing the
// start.
TEST_F(RunStart, StartsWithThePlanAndTakesTheArm) {
  ConfigText text;
  text.movements = taught_group("near", 1800, {"tilt"}) + "[[movements]]\nname = \"empty\"\n" + taught_group("far", 2200);
  text.robot["settle_s"] = "0.25";
  auto station = open_run(text);
  ASSERT_TRUE(station);
  auto reply = station->command(command::start, Value{{"auto_upload", true}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(base::json::dump_compact(*reply),
            R"x({"note":"The run has started on a background thread: progress is in the snapshot's progress/index/total/captured, stop with stop (returns to the safe pose, then hands ownership back)","planned":11,"run":"started","skipped_movements":["empty"],"skipped_poses":[]})x");
  ASSERT_EQ(runs.count(), 1u);
  const RunPlan& plan = runs.plans.front();
  EXPECT_EQ(labels(plan),
            "1:near.center 2:near.up 3:near.down 4:near.left 5:near.right 6:near.tilt 7:far.center 8:far.up 9:far.down "
            "10:far.left 11:far.right");
  // Index 5 is plan entry 6, near.tilt; its counts come through from the config unchanged.
  EXPECT_EQ(plan.poses[5].counts, (JointCounts{1850, 2048, 2048, 2048, 2048, 1200}));
  EXPECT_EQ(plan.retry_scales, (std::vector<double>{0.5, 1.0, 2.0, 3.0}));
  // settle_s 0.25 becomes exactly 250 ms.
  EXPECT_EQ(plan.settle, std::chrono::milliseconds(250));
  // The remaining plan fields are not set by this test and come from ConfigText's defaults.
  EXPECT_EQ(plan.walk_settings.exact_time, 800);
  EXPECT_EQ(plan.walk_settings.sync_speed, 300);
  EXPECT_EQ(plan.walk_settings.limits[5].low, 1200);
  EXPECT_EQ(plan.park_counts, (JointCounts{2043, 2092, 1195, 1250, 2000, 1200}));
  EXPECT_EQ(plan.move_speed, 300);
  EXPECT_EQ(plan.calibration_pattern, "8x6");
  EXPECT_EQ(plan.spacing_mm, 25.0);
  EXPECT_EQ(plan.min_pairs, 8u);
  EXPECT_EQ(plan.expect_baseline_mm, 50.0);
  EXPECT_EQ(plan.config_path, (dir.path() / "config.kelmor.toml").string());
  // auto_mode is false because no "auto" argument was given; auto_upload follows the argument.
  EXPECT_FALSE(plan.auto_mode);
  EXPECT_TRUE(plan.auto_upload);
  // State code 1 is one of the codes state_message shows as calibrating.
  EXPECT_EQ(ownership(*station), std::make_pair(std::uint8_t{1}, true));
  EXPECT_EQ(shared_log(*station).back(),
            "Calibration started: the arm is owned by calibration (from the first move until it finishes parking)");
  const auto log = station->log_lines();
  ASSERT_GE(log.size(), 4u);
  // The last four log lines, in order: loading, started with the count, the upload notice, and the
  // skipped movements.
  EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
            (std::vector<std::string>{
                "'Start calibration': loading config",
                "'Start calibration': calibration run started (11 poses).",
                "Automatic upload is on: after this round succeeds and the arm is back in the safe pose, the "
                "calibration package is uploaded to the board and loaded",
                "  these movements have no count taught at all and are skipped as a whole (**not silent**): empty"}));
  EXPECT_TRUE(instructions(*sim).empty()) << "the run start itself moves nothing";

  // Owned by calibration now: a second start is refused by the gate.
  auto again = station->command(command::start, Value::object());
  // The same station refuses a second start with arm_busy, and the starter still ran only once.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "arm_busy");
  EXPECT_EQ(runs.count(), 1u);
}

// The settle after each pose walk, from tiny to far beyond what a duration
// holds: like every other configured duration it is saturated, so a huge
// value never turns into no settle at all.
struct SettleCase {
  // The settle_s text exactly as written into the config.
  const char* value;
  // The settle the plan must carry for that text.
  std::chrono::nanoseconds settle;
};

// Lets gtest print a case as its config line instead of raw bytes.
void PrintTo(const SettleCase& c, std::ostream* os) { *os << "settle_s = " << c.value; }

class RunSettle : public testing::RunStation, public ::testing::WithParamInterface<SettleCase> {};

// The ceiling a settle is clamped to: 1e9 seconds.
constexpr std::chrono::nanoseconds kLongestSettle = std::chrono::seconds(1'000'000'000);

// Below the ceiling values convert directly: 0.3 gives 300,000,000 ns and 999999999.0 stays exact.
// "-0.0" and "1e-300" give zero. Every value from 1e9 up to the largest double clamps to
// kLongestSettle.
INSTANTIATE_TEST_SUITE_P(
    Values, RunSettle,
    ::testing::Values(SettleCase{"0.0", {}}, SettleCase{"-0.0", {}}, SettleCase{"1e-300", {}},
                      SettleCase{"0.3", std::chrono::nanoseconds(300'000'000)},
                      SettleCase{"999999999.0", std::chrono::seconds(999'999'999)},
                      SettleCase{"1e9", kLongestSettle}, SettleCase{"1000000000.5", kLongestSettle},
                      SettleCase{"9.3e9", kLongestSettle}, SettleCase{"1e10", kLongestSettle},
                      SettleCase{"1.7976931348623157e308", kLongestSettle}));

TEST_P(RunSettle, IsSaturatedLikeEveryConfiguredDuration) {
  ConfigText text;
  text.movements = taught_group("near", 1800);
  text.robot["settle_s"] = GetParam().value;
  auto station = open_run(text);
  ASSERT_TRUE(station);
  auto reply = station->command(command::start, Value::object());
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(runs.count(), 1u);
  EXPECT_EQ(runs.plans.front().settle, GetParam().settle);
}

// A start during an upload is refused with deploy_deploying. The log gets two lines: the refusal
// wrapping the message, then the message itself.
TEST_F(RunStart, UploadInProgressAndStructuralProblems) {
  {
    auto station = open_run();
    ASSERT_TRUE(station);
    {
      // Written under the deploy status mutex, the same lock the snapshot reads it under.
      std::lock_guard lock(station->deploy_status().mutex);
      station->deploy_status().state = DeployState::deploying;
    }
    auto reply = station->command(command::start, Value::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), "deploy_deploying");
    const std::string message =
        "The upload is re-registering the board's USB gadget and the video channel will disappear; start again after "
        "the upload finishes";
    EXPECT_EQ(reply.error().message(), message);
    EXPECT_EQ(station->log_lines(), (std::vector<std::string>{"'Start calibration' refused: " + message, message}));
  }
  {
    ConfigText text;
    // Two structural problems: one group name is empty and "near" appears twice. The detail lists
    // both, separated by "; ".
    text.movements = taught_group("near", 1800) + taught_group("near", 1900) + taught_group("", 2000);
    auto station = open_run(text);
    ASSERT_TRUE(station);
    auto reply = station->command(command::start, Value::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), "station_config_incomplete");
    EXPECT_EQ(reply.error().message(),
              "The config still has 2 structural problems, so calibration cannot start(missing poses do not count: "
              "that just means \"not run this round\", see the snapshot's poses.missing)");
    ASSERT_TRUE(reply.error().detail_text() && *reply.error().detail_text());
    EXPECT_EQ(**reply.error().detail_text(), "a movement group has an empty name; movement near appears 2 times");
    EXPECT_EQ(station->log_lines().back(), "'Start calibration' refused: the config still has 2 structural problems");
    EXPECT_EQ(runs.count(), 0u);
  }
}

// The config is built in memory: path.reset means the start cannot reread the file and must use
// these edited counts. Axes are numbered from 1, and only the first bad axis of each pose is
// reported. near.up is reported at axis 2 with 4096, while its 5000 at axis 3 is not mentioned;
// far.left is reported at axis 1.
TEST_F(RunStart, CountsAboveTheRangeOnePerPose) {
  ConfigText text;
  text.movements = taught_group("near", 1800) + taught_group("far", 2200);
  testing::write_text(dir.path() / "config.kelmor.toml", text.str());
  auto config = read_station_config(dir.path() / "config.kelmor.toml");
  ASSERT_TRUE(config) << config.error().text();
  // Built from text: the start cannot re-read it and runs on these values.
  config->path.reset();
  config->movements[0].poses["up"] = {2048, 4096, 5000, 2048, 2048, 1200};
  config->movements[1].poses["left"] = {4096, 2048, 2048, 2048, 2048, 1200};
  auto opened = Station::open_config(std::move(*config), nullptr, sim->port_path(),
                                     {.tty_class_dir = dir.path() / "tty", .clock = clock, .console = console,
                                      .start_run = runs.starter()});
  ASSERT_TRUE(opened) << opened.error().message;
  auto reply = (*opened)->command(command::start, Value::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), "station_run_poses_unusable");
  ASSERT_TRUE(reply.error().detail_text() && *reply.error().detail_text());
  EXPECT_EQ(**reply.error().detail_text(),
            "invalid pose counts: axis 2 count 4096 is outside the valid range 0..=4095 in near.up (no truncation, no "
            "zero padding); invalid pose counts: axis 1 count 4096 is outside the valid range 0..=4095 in far.left (no "
            "truncation, no zero padding)");
  EXPECT_EQ((*opened)->log_lines().back(),
            "'Start calibration' refused: the run pose table has 2 problems (counts out of range, or not a single "
            "runnable pose;this table is never used to drive real hardware)");
  EXPECT_EQ(runs.count(), 0u);
  // A pose-table refusal takes no ownership and starts no run.
  EXPECT_EQ(ownership(**opened), std::make_pair(std::uint8_t{0}, false));
}

TEST_F(RunStart, SkipLists) {
  ConfigText text;
  text.movements = taught_group("near", 1800) + taught_group("far", 2200);
  auto station = open_run(text);
  ASSERT_TRUE(station);

  // Everything skipped: refused, nothing taken.
  Value all = Value::array();
  // Builds all ten labels, five per group, to skip everything.
  for (const char* group : {"near", "far"})
    for (const char* pose : {"center", "up", "down", "left", "right"}) all.push_back(fmt::format("{}.{}", group, pose));
  auto refused = station->command(command::start, Value{{"skip_poses", all}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "station_run_poses_all_skipped");
  EXPECT_EQ(**refused.error().detail_text(),
            "skipping 10 poses this time: near.center, near.up, near.down, near.left, near.right, far.center, far.up, "
            "far.down, far.left, far.right");
  EXPECT_EQ(station->log_lines().back(), "'Start calibration' refused: every pose was unchecked, calibration will not start");
  EXPECT_EQ(ownership(*station), std::make_pair(std::uint8_t{0}, false));

  // Some skipped, unknown names reported once each in the given order.
  auto reply = station->command(
      command::start, Value{{"skip_poses", {"far.up", "ghost.1", "near.center", "movement4.1", "ghost.1"}}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["skipped_poses"].dump(), R"(["near.center","far.up"])");
  ASSERT_EQ(runs.count(), 1u);
  EXPECT_EQ(labels(runs.plans.front()),
            "1:near.up 2:near.down 3:near.left 4:near.right 5:far.center 6:far.down 7:far.left 8:far.right");
  const auto log = station->log_lines();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "'Start calibration': skipping 2 poses this time (unchecked in the UI): near.center, far.up"),
            log.end());
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "these names were not found in the config and were ignored (the UI state may be stale): "
                       "ghost.1, movement4.1"),
            1);
}

// Automatic mode needs the first three groups with all five built-in poses, and it rejects any
// skip. Even "spare.up" is rejected, though it lies outside the three groups used.
TEST_F(RunStart, AutomaticMode) {
  const std::string three =
      taught_group("near", 1500, {"extra"}) + taught_group("mid", 1900) + taught_group("far", 2300);
  struct Case {
    std::string name, movements;
    Value skip;
    std::string code, detail;
  };
  const Case cases[] = {
      {"fewer than 3 groups", taught_group("near", 1500) + taught_group("far", 2300), Value(),
       "station_auto_poses_incomplete", "automatic calibration needs 3 distances (the config only has 2 movement groups)"},
      {"a missing pose",
       taught_group("near", 1500) + taught_group("mid", 1900) +
           "[[movements]]\nname = \"far\"\ncenter = [2300, 2048, 2048, 2048, 2048, 1200]\n"
           "left = [2300, 2048, 2048, 2048, 2048, 1200]\n",
       Value(), "station_auto_poses_incomplete",
       "automatic calibration needs all five built-in poses taught for every distance; still missing: far.up, "
       "far.down, far.right"},
      {"a skipped pose", three + taught_group("spare", 2600), Value::array({"spare.up"}), "station_auto_poses_skipped",
       "automatic calibration cannot skip poses, but the list has: spare.up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigText text;
    text.movements = c.movements;
    auto station = open_run(text);
    ASSERT_TRUE(station);
    Value args{{"auto", true}};
    // A null skip value means the argument is left out entirely.
    if (!c.skip.is_null()) args["skip_poses"] = c.skip;
    auto reply = station->command(command::start, args);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), c.code);
    ASSERT_TRUE(reply.error().detail_text() && *reply.error().detail_text());
    EXPECT_EQ(**reply.error().detail_text(), c.detail);
    EXPECT_EQ(station->log_lines().back(), "'Start calibration' refused: " + c.detail);
    EXPECT_EQ(runs.count(), 0u);
  }

  // Further groups and poses exist: exactly the first three groups' five.
  ConfigText text;
  text.movements = three + "[[movements]]\nname = \"spare\"\ncenter = [2600, 2048, 2048, 2048, 2048, 1200]\n";
  auto station = open_run(text);
  ASSERT_TRUE(station);
  auto reply = station->command(command::start, Value{{"auto", true}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["planned"], 15);
  ASSERT_EQ(runs.count(), 1u);
  EXPECT_EQ(labels(runs.plans.front()),
            "1:near.center 2:near.up 3:near.down 4:near.left 5:near.right 6:mid.center 7:mid.up 8:mid.down "
            "9:mid.left 10:mid.right 11:far.center 12:far.up 13:far.down 14:far.left 15:far.right");
  EXPECT_TRUE(runs.plans.front().auto_mode);
  EXPECT_TRUE(runs.plans.front().skipped_poses.empty());
}

// release_torque opens the manual window (state 4), which refuses a start with arm_busy;
// lock_torque then returns the state to 0. A walk in flight with a handoff, set directly in the
// shared fields, is refused the same way. Neither refusal starts a run.
TEST_F(RunStart, RefusedByTheManualWindowAndAWalkInFlight) {
  auto station = open_run();
  ASSERT_TRUE(station);
  ASSERT_TRUE(station->command(command::release_torque, Value::object()));
  auto manual = station->command(command::start, Value::object());
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().code(), "arm_busy");
  EXPECT_EQ(manual.error().message(),
            "cannot start calibration right now: Manual teaching: torque is released and a hand is holding the arm; "
            "click Lock torque (back to the safe pose) or wait for the automatic retract");
  EXPECT_EQ(ownership(*station), std::make_pair(std::uint8_t{4}, false));
  ASSERT_TRUE(station->command(command::lock_torque, Value::object()));

  {
    std::lock_guard lock(station->shared().mutex);
    // Set straight into the shared fields under their mutex; no command sent the walk, so the arm
    // never moved.
    station->shared().fields.walk_in_flight = QueuedWalk{"near.up", {2048, 2000, 2048, 2048, 2048, 1200}};
    station->shared().fields.walk_handoff = true;
  }
  auto walking = station->command(command::start, Value::object());
  ASSERT_FALSE(walking);
  EXPECT_EQ(walking.error().code(), "arm_busy");
  EXPECT_EQ(walking.error().message(),
            "cannot start calibration right now: The arm is in use by this window (handoff or walk in progress); it "
            "resumes shortly");
  EXPECT_EQ(runs.count(), 0u);
  EXPECT_EQ(ownership(*station), std::make_pair(std::uint8_t{0}, false));
}

}  // namespace
}  // namespace station
