// Calibration runs end to end on the simulated station rig: the real station
// on the arm's pseudo-terminal, the real live session on the simulated
// camera showing the rig's chessboard, the real calibration engine, and the
// board deployer with nothing to find in the test's own namespaces.
//
// One session runs several runs in sequence, because every run walks and
// captures in real time: a run stopped during a walk; a passing run of 12
// poses with one moving board and the automatic upload; the summary and the
// accuracy probe over that run; a passing run whose park stalls.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/accuracy/probe.h"
#include "app/live_session/tests/live_fixture.h"
#include "app/station/config/calibration_summary.h"
#include "app/station/config/tests/config_text.h"
#include "app/station/live_camera/live_session_feed.h"
#include "app/station/live_camera/session_camera_link.h"
#include "app/station/run/run.h"
#include "app/station/source/upload.h"
#include "base/json.h"
#include "calib/image.h"
#include "calib/opencv_detect.h"
#include "calib/package_check.h"
#include "tools/fake_board/rig_guard.h"
#include "tools/station_rig/arm_and_rig.h"
#include "tools/station_rig/fixture.h"
#include "tools/station_rig/station_rig.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Value;
using station_rig::Counts;

constexpr std::string_view kAutoUploadLine =
    "Automatic upload is on: wrap-up done, starting to upload the calibration package to the board and load it";
// Three of the fixture's 15 poses are unchecked, and the moving board
// costs one more: eleven pairs must do.
const std::vector<std::string> kSkipped{"near.down", "middle.up", "far.right"};
constexpr std::string_view kMovingPose = "middle.left";  // its board sits left, so it can slide right

using station_rig::ArmAndRig;

std::size_t move_frames(const sim_arm::SimArm& sim) {
  std::size_t frames = 0;
  for (const auto& request : sim.requests()) frames += request.instruction == 0x33 || request.instruction == 0x45;
  return frames;
}

std::size_t count_of(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::optional<std::vector<calib::Point2>> detect_file(const fs::path& path, const calib::testing::BoardSpec& board) {
  const std::string bytes = testing::read_text(path);
  auto grey = calib::decode_grayscale_image(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (!grey) return std::nullopt;
  auto found = calib::detect_chessboard_opencv(*grey, board.cols, board.rows);
  if (!found) return std::nullopt;
  return found->corners;
}

Value json_file(const fs::path& path) {
  auto parsed = base::json::parse_strict(testing::read_text(path));
  EXPECT_TRUE(parsed) << path;
  return parsed ? *parsed : Value();
}

class RunOnRig : public ArmAndRig, public live::LiveOnSimulatedCamera {
 protected:
  RunOnRig() : live::LiveOnSimulatedCamera(station_rig::rig_camera(*rig)) {}

  void SetUp() override {
    ASSERT_EQ(start(depth_request()), "json \"1\"");
    auto feed = std::make_shared<LiveSessionFeed>(std::shared_ptr<live::LiveSessionSlot>(live_, &live_->slot()));
    link_ = std::make_shared<SessionCameraLink>(feed, 5s);
    station_rig::FixtureSettings settings;
    settings.min_pairs = 11;
    testing::write_text(config_path(), station_rig::fixture_config(*rig, arm->port_path(), settings));
    fs::create_directories(dir_.path() / "tty");
    auto opened = Station::open(config_path(), link_, arm->port_path(),
                                {.tty_class_dir = dir_.path() / "tty",
                                 .console = console_,
                                 .start_run = calibration_run_starter()});
    ASSERT_TRUE(opened) << opened.error().message;
    station_ = *opened;
    harness_.states->runtime->install_source(station_, "station", std::nullopt);
  }
  void TearDown() override {
    station_.reset();
    link_.reset();
    live::LiveOnSimulatedCamera::TearDown();
    std::fclose(console_);
  }

  fs::path config_path() const { return dir_.path() / "scripts" / "station.toml"; }

  // Starts a run and follows it until its wrap-up, calling `watch` with each
  // status seen on the way.
  RunStatus run(const Value& args, const std::function<void(const RunStatus&)>& watch = {}) {
    arm->clear_received();
    auto started = station_->command(command::start, args);
    EXPECT_TRUE(started) << started.error().message();
    for (int i = 0; i < 120'000; ++i) {
      const RunStatus status = station_->run_status();
      if (watch) watch(status);
      if (!station_->run_control().running->load() && status.phase >= 5) break;
      std::this_thread::sleep_for(1ms);
    }
    if (auto thread = station_->run_control().take_thread(); thread && thread->joinable()) thread->join();
    return station_->run_status();
  }

  // The move frames at the simulator once `expected` arrived, or what came
  // within two seconds.
  std::size_t settled_move_frames(std::size_t expected) const {
    for (int i = 0; i < 2000 && move_frames(*arm) < expected; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    return move_frames(*arm);
  }

  static Value skip_args(bool auto_upload) {
    Value args = Value::object();
    args["skip_poses"] = Value::array();
    for (const std::string& label : kSkipped) args["skip_poses"].push_back(label);
    if (auto_upload) args["auto_upload"] = true;
    return args;
  }

  DeployState settled_deploy_state() {
    for (int i = 0; i < 1200; ++i) {
      const DeployState state = deploy_status_line(station_->deploy_status()).state;
      if (state != DeployState::deploying) return state;
      std::this_thread::sleep_for(100ms);
    }
    return DeployState::deploying;
  }

  void stop_during_a_walk();
  void passing_run_with_a_moving_board(bool auto_upload);
  void summary_and_probe_name_the_run(const RunResult& result, double baseline_mm);
  void stalled_park_starts_no_upload();

  testing::TempDir dir_;
  std::FILE* console_ = std::tmpfile();
  std::shared_ptr<SessionCameraLink> link_;
  std::shared_ptr<Station> station_;
};

void RunOnRig::stop_during_a_walk() {
  SCOPED_TRACE("stop during a walk");
  std::optional<Value> stopped;
  std::size_t stopped_at = 0;
  // From the third pose on, while a walk travels and settles.
  const RunStatus status = run(Value::object(), [&](const RunStatus& s) {
    if (stopped || s.index < 3 || s.phase != 2) return;
    stopped_at = s.index;
    auto reply = station_->command(command::stop, Value::object());
    ASSERT_TRUE(reply) << reply.error().message();
    stopped = *reply;
  });
  ASSERT_TRUE(stopped) << "the run was never seen walking";
  EXPECT_EQ((*stopped)["stopped"], true);
  EXPECT_EQ((*stopped)["parked_by"], "stop");
  const auto result = station_->last_run_result();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->line, kStoppedLine);
  EXPECT_EQ(status.phase, 7);
  const Value manifest = json_file(fs::path(result->run_dir) / "run_manifest.json");
  EXPECT_EQ(manifest["status"], "cancelled");
  // The poses finished before the stopped walk, all captured.
  ASSERT_EQ(manifest["poses"].size(), stopped_at - 1);
  for (const Value& pose : manifest["poses"]) EXPECT_EQ(pose["status"], "captured");
  // The walks up to the stopped one, then the one park by `stop`.
  EXPECT_EQ(settled_move_frames(6 * (stopped_at + 1)), 6 * (stopped_at + 1));
}

void RunOnRig::passing_run_with_a_moving_board(bool auto_upload) {
  SCOPED_TRACE("passing run");
  const std::string moving(kMovingPose);
  bool drifting = false, drifted = false;
  const RunStatus status = run(skip_args(auto_upload), [&](const RunStatus& s) {
    const auto state = s.pose_states.find(moving);
    const bool failed = state != s.pose_states.end() && state->second.starts_with("Failed");
    if (!drifted && s.label == moving && s.phase >= 2) {
      // Two slides of 4 px between any two checks 0.7 s apart.
      rig->set_knobs({.drift_px = 4, .drift_every = 300ms});
      drifting = drifted = true;
    } else if (drifting && (s.label != moving || failed)) {
      rig->set_knobs({});
      drifting = false;
    }
  });
  const auto result = station_->last_run_result();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok) << result->line;
  EXPECT_EQ(status.phase, 5);
  EXPECT_EQ(status.message, result->line);
  EXPECT_EQ(result->captured, 11u);
  EXPECT_TRUE(status.pose_states.at(moving).starts_with(
      "Failed: 11 consecutive re-checks never saw a still image (about 7.7 s; last: image is still moving"))
      << status.pose_states.at(moving);

  const fs::path run_dir = result->run_dir;
  const Value manifest = json_file(run_dir / "run_manifest.json");
  EXPECT_EQ(manifest["status"], "succeeded");
  EXPECT_EQ(manifest["planned"], 12);
  EXPECT_EQ(manifest["captured"], 11);
  EXPECT_EQ(base::json::dump_compact(manifest["skipped_poses"]), R"(["near.down","middle.up","far.right"])");

  const calib::PackageCheck check = calib::check_deployable_package(result->package_dir);
  EXPECT_TRUE(check.problems.empty()) << check.problems.size() << " problems in " << result->package_dir;
  const Value report = json_file(run_dir / "calib" / "quality_report.json");
  ASSERT_TRUE(report["baseline_mm"].is_number());
  const double baseline = report["baseline_mm"].get<double>();
  std::printf("[station run] rig run: baseline %.3f mm, deviation %.3f mm\n", baseline, baseline - 50.0);
  EXPECT_NEAR(baseline, 50.0, station_rig::FixtureSettings{}.baseline_tolerance_mm);

  // Every kept pair shows the board where the arm finally stood: no picture
  // was taken in motion.
  const calib::testing::BoardSpec& board = rig->options().board;
  for (const Value& pose : manifest["poses"]) {
    if (pose["status"] != "captured") continue;
    SCOPED_TRACE(pose["label"].get<std::string>());
    Counts counts{};
    for (std::size_t axis = 0; axis < 6; ++axis) counts[axis] = pose["applied"][axis].get<std::uint16_t>();
    const auto [left_truth, right_truth] = rig->true_corners(counts);
    const auto left = detect_file(run_dir / pose["left"].get<std::string>(), board);
    const auto right = detect_file(run_dir / pose["right"].get<std::string>(), board);
    ASSERT_TRUE(left && right);
    EXPECT_LT(station_rig::worst_corner_error(*left, left_truth), 0.5);
    EXPECT_LT(station_rig::worst_corner_error(*right, right_truth), 0.5);
  }
  // Twelve walks and one park.
  EXPECT_EQ(settled_move_frames(78), 78u);

  if (auto_upload) {
    EXPECT_EQ(count_of(station_->log_lines(), kAutoUploadLine), 1u);
    // It leaves idle, then fails: there is no board in this namespace.
    EXPECT_EQ(settled_deploy_state(), DeployState::failed);
  }
  summary_and_probe_name_the_run(*result, baseline);
}

void RunOnRig::summary_and_probe_name_the_run(const RunResult& result, double baseline_mm) {
  SCOPED_TRACE("summary and probe");
  auto latest = latest_station_calibration(config_path());
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->run_dir, result.run_dir);
  EXPECT_EQ(latest->baseline_mm, fmt::format("{:.3f}", baseline_mm));
  const std::string summary = call("station_calibration_summary", R"({"runtime":{}})");
  EXPECT_NE(summary.find(fmt::format(R"("runDir":"{}")", result.run_dir)), std::string::npos) << summary;
  EXPECT_NE(summary.find(fmt::format(R"("baselineMm":"{:.3f}")", baseline_mm)), std::string::npos) << summary;

  const shell::AccuracyProbeRequest request{
      .session_id = "1", .left = 240, .top = 150, .width = 160, .height = 100, .frames = 10, .warmup_frames = 0};
  auto probe = accuracy::probe_depth_accuracy(live_->slot(), request, config_path(),
                                              accuracy::ProbeTiming{.stall_limit = 30s, .deadline_factor = 5.0});
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ((*probe)["baselineSource"], "station calibration " + result.run_dir);
}

void RunOnRig::stalled_park_starts_no_upload() {
  SCOPED_TRACE("stalled park");
  const std::size_t uploads_before = count_of(station_->log_lines(), kAutoUploadLine);
  bool stalled = false;
  const RunStatus status = run(skip_args(true), [&](const RunStatus& s) {
    if (stalled || s.phase != 4) return;
    arm->set_stalled(true);
    stalled = true;
  });
  arm->set_stalled(false);
  ASSERT_TRUE(stalled) << "the run never reached its computation";
  const auto result = station_->last_run_result();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->ok) << result->line;
  const std::string failed_park = result->line + " (returning to the safe pose failed: ";
  EXPECT_TRUE(status.message.starts_with(failed_park) && status.message.ends_with(")")) << status.message;
  EXPECT_EQ(count_of(station_->log_lines(), kAutoUploadLine), uploads_before);
  EXPECT_NE(deploy_status_line(station_->deploy_status()).state, DeployState::deploying);
  std::lock_guard lock(station_->shared().mutex);
  EXPECT_FALSE(station_->shared().fields.calibration_owner);
}

TEST_F(RunOnRig, RunsOnTheSimulatedStation) {
  // The automatic upload's discovery may only ever see this test's own
  // network namespace: without one the upload's parts are left out.
  const fake_board::RigDecision rig_decision = fake_board::decide_rig();
  if (rig_decision.verdict == fake_board::RigVerdict::fail) FAIL() << rig_decision.reason;
  const bool namespaced = rig_decision.verdict == fake_board::RigVerdict::run;
  if (!namespaced) std::printf("[station run] the automatic upload is left out: %s\n", rig_decision.reason.c_str());

  stop_during_a_walk();
  passing_run_with_a_moving_board(namespaced);
  if (namespaced) stalled_park_starts_no_upload();
}

}  // namespace
}  // namespace station
