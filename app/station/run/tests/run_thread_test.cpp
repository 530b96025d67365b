// Whole runs on the simulated arm with a scripted camera and a manual clock:
// the thread's start and wrap-up, the run directory, the manifest of a run
// with too few pairs, a station released mid-run, and the stop race.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <latch>

#include "app/station/run/tests/run_fixture.h"
#include "base/json.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::move_frames;
using testing::ownership;
using testing::read_text;
using testing::Run;
using testing::settled_move_frames;

TEST_F(Run, TooFewPairsWritesTheManifestAndParksOnce) {
  camera->push(testing::board_pair(80, 60));
  auto station = open_with_runs();
  ASSERT_TRUE(station);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    sim->clear_received();
    auto reply = station->command(command::start, Value::object());
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_TRUE(wait_until_idle(*station));
    join_run(*station);
    const RunStatus status = station->run_status();
    const auto result = station->last_run_result();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(status.phase, 7);
    EXPECT_EQ(result->captured, 2u);
    EXPECT_EQ(result->pairs, 2u);
    EXPECT_EQ(result->line,
              fmt::format("only 2 usable calibration poses, fewer than [calibration].min_pairs = 8: this run produces no "
                          "calibration package(the captured images and manifest are kept in {} so they can be "
                          "inspected manually and the run repeated)",
                          result->run_dir));
    EXPECT_EQ(status.pose_states.at("near.center"), "Captured (12x12)");
    EXPECT_EQ(ownership(*station), std::make_pair(std::uint8_t{0}, false));
    // Two pose walks and the park.
    EXPECT_EQ(settled_move_frames(*sim, 18), 18u);
    auto manifest = base::json::parse_strict(read_text(fs::path(result->run_dir) / "run_manifest.json"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ((*manifest)["status"], "insufficient_pairs");
    EXPECT_EQ((*manifest)["captured"], 2);
    EXPECT_EQ((*manifest)["poses"][1]["left"], "near-up_left.png");
    EXPECT_TRUE(fs::exists(fs::path(result->run_dir) / "near-up_right.png"));
  }
}

// Movement "a-b" with pose "center" and movement "a" with pose "b-center"
// both make the picture name a-b-center. Each pose keeps pictures of its
// own: the later pose neither replaces the earlier one's (captured) nor
// removes them (failed), and the manifest names files holding what each
// pose saw.
TEST_F(Run, PosesWhoseNamesMeetKeepPicturesOfTheirOwn) {
  const auto first = testing::flat_board(4, 3, 80, 60);
  const auto second = testing::flat_board(4, 3, 120, 90);
  struct Case {
    const char* name;
    testing::ScriptedGrab later;  // what the second pose sees
    const char* later_status;
  };
  const Case cases[] = {
      {"the later pose captured", std::pair{testing::png_frame(second), testing::png_frame(second)}, "captured"},
      {"the later pose failed", testing::blank_pair(), "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    camera = std::make_shared<testing::ScriptedCamera>();
    for (int grab = 0; grab < 2; ++grab) camera->push(std::pair{testing::png_frame(first), testing::png_frame(first)});
    camera->push(c.later);
    testing::ConfigText text;
    text.movements =
        "[[movements]]\nname = \"a-b\"\ncenter = [2048, 2048, 2048, 2048, 2048, 1200]\n"
        "[[movements]]\nname = \"a\"\nb-center = [2048, 2000, 2048, 2048, 2048, 1200]\n";
    auto station = open_with_runs(text);
    ASSERT_TRUE(station);
    ASSERT_TRUE(station->command(command::start, Value::object()));
    ASSERT_TRUE(wait_until_idle(*station));
    join_run(*station);
    const auto result = station->last_run_result();
    ASSERT_TRUE(result);
    const fs::path run_dir = result->run_dir;
    auto manifest = base::json::parse_strict(read_text(run_dir / "run_manifest.json"));
    ASSERT_TRUE(manifest);
    const auto& poses = (*manifest)["poses"];
    ASSERT_EQ(poses.size(), 2u);
    EXPECT_EQ(poses[0]["status"], "captured");
    EXPECT_EQ(poses[1]["status"], c.later_status);
    EXPECT_EQ(poses[0]["left"], "a-b-center_left.png");  // the first keeps the name it always had
    std::size_t named = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      if (poses[i]["status"] != "captured") continue;
      const auto bytes = calib::testing::encode_png_gray(i == 0 ? first : second);
      const std::string seen(bytes.begin(), bytes.end());
      for (const char* eye : {"left", "right"}) {
        const std::string file = poses[i][eye].get<std::string>();
        EXPECT_TRUE(read_text(run_dir / file) == seen)
            << file << (fs::exists(run_dir / file) ? " holds another pose's picture" : " is gone");
        ++named;
      }
    }
    EXPECT_NE(poses[1]["left"], poses[0]["left"]);
    std::size_t pictures = 0;
    for (const auto& entry : fs::directory_iterator(run_dir)) pictures += entry.path().extension() == ".png";
    EXPECT_EQ(pictures, named);
    station.reset();
  }
}

TEST(RunDirectory, TwoRunsInOneSecond) {
  testing::TempDir dir;
  const base::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  auto first = make_run_directory(dir.path() / "runs", clock);
  ASSERT_FALSE(first);  // the root is made by the run first
  fs::create_directory(dir.path() / "runs");
  first = make_run_directory(dir.path() / "runs", clock);
  auto second = make_run_directory(dir.path() / "runs", clock);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename().string().size(), std::string("2023-11-14-221320").size());
  EXPECT_EQ(second->filename().string(), first->filename().string() + "-2");
  EXPECT_TRUE(fs::is_directory(*second));
}

TEST_F(Run, AnEmptyPlanFailsAndParks) {
  clock = std::make_shared<base::ManualClock>(std::chrono::system_clock::time_point(-std::chrono::seconds(30)));
  auto station = open_with_runs();
  ASSERT_TRUE(station);
  ASSERT_TRUE(station->begin_run());
  start_calibration_run(station->run_control(), RunPlan{}, camera, hooks);
  ASSERT_TRUE(wait_until_idle(*station));
  join_run(*station);
  const auto result = station->last_run_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->line, "the run pose table is empty: there is not a single runnable pose (calibration not started)");
  EXPECT_EQ(result->finished_unix_s, 0u);
  EXPECT_EQ(station->run_status().phase, 7);
  EXPECT_EQ(settled_move_frames(*sim, 6), 6u);
  EXPECT_EQ(ownership(*station), std::make_pair(std::uint8_t{0}, false));
}

// Automatic positioning is not in this build: such a run ends in
// preparation, after its directory exists, and parks.
// Positioning finds no dominant axes in a lone center pose: the run ends
// before any walk, with no manifest, and parks.
TEST_F(Run, AnAutomaticRunWithoutItsTargetsEndsBeforeAnyWalk) {
  auto station = open_with_runs();
  ASSERT_TRUE(station);
  ASSERT_TRUE(station->begin_run());
  RunPlan plan;
  plan.poses = {PlannedPose{"near", "center", 1, {2048, 2048, 2048, 2048, 2048, 1200}}};
  plan.calibration_pattern = "4x3";
  plan.auto_mode = true;
  start_calibration_run(station->run_control(), std::move(plan), camera, hooks);
  ASSERT_TRUE(wait_until_idle(*station));
  join_run(*station);
  const auto result = station->last_run_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->line, "pose near has no difference between the left/right or up/down taught counts: cannot "
                          "determine the two dominant axes; teach the 5 points of this group first");
  EXPECT_TRUE(fs::is_directory(result->run_dir));
  EXPECT_FALSE(fs::exists(fs::path(result->run_dir) / "run_manifest.json"));
  EXPECT_EQ(settled_move_frames(*sim, 6), 6u);
  EXPECT_EQ(camera->grabs(), 0u);
}

TEST_F(Run, AThreadThatCannotStartFailsAndParks) {
  hooks.spawn = [](std::string, std::function<void(std::stop_token)>) -> std::expected<std::jthread, base::OsError> {
    return std::unexpected(base::OsError{.code = EAGAIN, .operation = "pthread_create"});
  };
  auto station = open_with_runs();
  ASSERT_TRUE(station);
  ASSERT_TRUE(station->command(command::start, Value::object()));
  EXPECT_FALSE(station->run_control().running->load());
  const auto result = station->last_run_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->line.starts_with("the station-run thread should be creatable: ")) << result->line;
  EXPECT_EQ(station->run_status().phase, 7);
  EXPECT_EQ(settled_move_frames(*sim, 6), 6u);
  EXPECT_EQ(ownership(*station), std::make_pair(std::uint8_t{0}, false));
}

TEST_F(Run, AStationReleasedMidRunEndsItWithoutAPark) {
  camera->push(testing::board_pair(80, 60));
  auto station = open_with_runs();
  ASSERT_TRUE(station);
  std::weak_ptr<Station> weak = station;
  auto released = std::make_shared<std::latch>(1);
  auto reached = std::make_shared<std::latch>(1);
  int sends = 0;
  hooks.before_pose_send = [&, released, reached] {
    if (++sends != 2) return;
    reached->count_down();
    released->wait();
  };
  auto control_status = station->run_control().status;
  auto control_result = station->run_control().result;
  auto running = station->run_control().running;
  ASSERT_TRUE(station->command(command::start, Value::object()));
  // The run thread's handle leaves with the station: detached, as a release does.
  if (auto thread = station->run_control().take_thread()) thread->detach();
  reached->wait();
  station.reset();
  released->count_down();
  for (int i = 0; i < 3000 && running->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(running->load());
  const auto result = control_result->copy();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->line, "the adapter is gone: the calibration run cannot continue (station replaced or closed)");
  EXPECT_EQ(control_status->copy().phase, 7);
  // Only the first pose's walk: no second walk and no park.
  EXPECT_EQ(settled_move_frames(*sim, 6), 6u);
}

// `stop` parks and hands the arm back while the run thread is just about to
// send its next walk; that walk must never reach the arm.
TEST_F(Run, AStopBeforeThePoseSendMovesNothingMore) {
  camera->push(testing::board_pair(80, 60));
  auto station = open_with_runs();
  ASSERT_TRUE(station);
  std::jthread stopper;
  std::atomic<bool> stop_started{false};
  int sends = 0;
  hooks.before_pose_send = [&] {
    if (++sends != 2) return;
    stopper = std::jthread([&] { (void)station->command(command::stop, Value::object()); });
    stop_started = true;
    for (int i = 0; i < 5000 && ownership(*station).second; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(ownership(*station).second);
    // The first pose's walk and the park have reached the simulator.
    for (int i = 0; i < 5000 && move_frames(*sim) < 12; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_TRUE(station->command(command::start, Value::object()));
  for (int i = 0; i < 5000 && !stop_started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(stop_started);
  stopper.join();
  EXPECT_FALSE(station->run_control().running->load());
  EXPECT_EQ(settled_move_frames(*sim, 12), 12u);
  const auto result = station->last_run_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->line, kStoppedLine);
  EXPECT_EQ(station->run_status().phase, 7);
  auto manifest = base::json::parse_strict(read_text(fs::path(result->run_dir) / "run_manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["status"], "cancelled");
  EXPECT_EQ((*manifest)["line"], "Stopped by the operator");
  EXPECT_EQ((*manifest)["poses"].size(), 1u);
}

}  // namespace
}  // namespace station
