// Whole runs on the simulated arm with a scripted camera: the clamped-axes
// progress, a run whose arm was handed back before the computation, and the
// end of a passing run: the park, then the automatic upload only after a
// clean park.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "app/station/run/tests/fixed_rig_backend.h"
#include "app/station/run/tests/run_fixture.h"
#include "app/station/source/upload.h"
#include "base/json.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::ownership;
using testing::read_text;
using testing::settled_move_frames;

constexpr std::string_view kAutoUploadLine =
    "Automatic upload is on: wrap-up done, starting to upload the calibration package to the board and load it";

// Records every upload it is asked for and refuses it, as a station without
// a board would.
class RecordingDeployer final : public deploy::Deployer {
 public:
  struct Call {
    fs::path package;
    deploy::DeployRequest request;
  };
  bool is_available() const override { return true; }
  deploy::DeployResult deploy_upload(const fs::path& package, const deploy::DeployRequest& request) const override {
    std::lock_guard lock(mutex_);
    calls_.push_back({package, request});
    return std::unexpected(deploy::DeployRefused{"deploy_no_board", "no board in this test", ""});
  }
  deploy::DeployResult deploy_rollback(std::string_view, const deploy::DeployRequest&) const override {
    return std::unexpected(deploy::DeployRefused{"deploy_no_board", "no board in this test", ""});
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

bool contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class RunEnd : public testing::Run {
 protected:
  // Two poses (near.center, near.up) and a computation from two pairs.
  static testing::ConfigText two_pairs() {
    testing::ConfigText text;
    text.calibration->at("min_pairs") = "2";
    return text;
  }
  // Ten poses in two groups: enough for the package's quality gates.
  static testing::ConfigText ten_poses() {
    testing::ConfigText text;
    text.movements = testing::taught_group("near", 2000) + testing::taught_group("far", 2100);
    return text;
  }
};

TEST_F(RunEnd, ClampedAxesAreNamedInTheProgress) {
  testing::ConfigText text;
  text.robot["joint_limits"] = "[[0, 4000], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [1200, 1200]]";
  text.movements =
      "[[movements]]\nname = \"near\"\ncenter = [2048, 2048, 2048, 2048, 2048, 1200]\n"
      "up = [4090, 2000, 2048, 2048, 2048, 1300]\n";
  camera->push(testing::board_pair(80, 60));
  auto station = open_with_runs(text);
  ASSERT_TRUE(station);
  // The first grab of each pose still sees the message the walk left.
  std::vector<std::string> at_first_grab;
  camera->on_grab = [&, raw = station.get()](std::size_t grab) {
    if (grab % 2 == 1) at_first_grab.push_back(raw->run_status().message);
  };
  ASSERT_TRUE(station->command(command::start, Value::object()));
  ASSERT_TRUE(wait_until_idle(*station));
  join_run(*station);
  EXPECT_EQ(at_first_grab, (std::vector<std::string>{
                               "Pose 1/2 - near.center",
                               "Pose 2/2 - near.up: axes [1, 6] clamped to [4000, 2000, 2048, 2048, 2048, 1200]"}));
  const auto result = station->last_run_result();
  ASSERT_TRUE(result);
  auto manifest = base::json::parse_strict(read_text(fs::path(result->run_dir) / "run_manifest.json"));
  ASSERT_TRUE(manifest);
  const Value& up = (*manifest)["poses"][1];
  EXPECT_EQ(base::json::dump_compact(up["requested"]), "[4090,2000,2048,2048,2048,1300]");
  EXPECT_EQ(base::json::dump_compact(up["applied"]), "[4000,2000,2048,2048,2048,1200]");
  EXPECT_EQ(base::json::dump_compact(up["clamped"]), "[1,6]");
}

// The arm was handed back behind the run's back after its last capture:
// the run may not compute with an arm it no longer owns.
TEST_F(RunEnd, AnArmNoLongerOwnedCannotEnterTheComputation) {
  camera->push(testing::board_pair(80, 60));
  auto station = open_with_runs(two_pairs());
  ASSERT_TRUE(station);
  camera->on_grab = [raw = station.get()](std::size_t grab) {
    if (grab != 4) return;  // the second pose's accepting re-check
    std::lock_guard lock(raw->shared().mutex);
    raw->shared().fields.calibration_owner = false;
    raw->shared().fields.state_code = kStateIdle;
  };
  ASSERT_TRUE(station->command(command::start, Value::object()));
  ASSERT_TRUE(wait_until_idle(*station));
  join_run(*station);
  const auto result = station->last_run_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->line,
            "failed to enter calibration computation: cannot enter calibration computation right now: Calibrating: the "
            "arm is owned by the calibration run, so readings are paused (they resume when it finishes)");
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->captured, 2u);
  EXPECT_EQ(station->run_status().phase, 7);
  EXPECT_FALSE(fs::exists(fs::path(result->run_dir) / "run_manifest.json"));
  EXPECT_FALSE(fs::exists(fs::path(result->run_dir) / "calib"));
  // Two walks; the arm was no longer the run's to park.
  EXPECT_EQ(settled_move_frames(*sim, 12), 12u);
  EXPECT_FALSE(contains(testing::shared_log(*station),
                        "Calibration run: pose capture finished, entering the computation stage (the arm is still owned "
                        "by this calibration; it is handed back after the computation and the return to the safe pose)"));
}

// A passing run with the automatic upload on: a clean park starts the
// upload as a deploy command without arguments would; a park on a stalled
// line leaves its failure in the message and starts nothing.
TEST_F(RunEnd, TheAutomaticUploadStartsOnlyAfterACleanPark) {
  for (const bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stalled park" : "clean park");
    camera = std::make_shared<testing::ScriptedCamera>();
    camera->push(testing::board_pair(80, 60));
    const calib::FisheyeBackend backend = testing::fixed_rig_backend([&] {
      if (stall) sim->set_stalled(true);
    });
    hooks.backend = &backend;
    auto deployer = std::make_shared<RecordingDeployer>();
    auto station = open_with_runs(ten_poses(), deployer);
    ASSERT_TRUE(station);
    ASSERT_TRUE(station->command(command::start, Value{{"auto_upload", true}}));
    ASSERT_TRUE(wait_until_idle(*station));
    join_run(*station);
    sim->set_stalled(false);
    const auto result = station->last_run_result();
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->ok) << result->line;
    EXPECT_TRUE(result->line.starts_with("Calibration complete: ")) << result->line;
    EXPECT_EQ(station->run_status().phase, 5);
    EXPECT_EQ(ownership(*station), std::make_pair(std::uint8_t{0}, false));
    const std::string message = station->run_status().message;
    const std::string failed_park = result->line + " (returning to the safe pose failed: ";
    if (stall) {
      EXPECT_TRUE(message.starts_with(failed_park) && message.ends_with(")")) << message;
      EXPECT_FALSE(contains(station->log_lines(), kAutoUploadLine));
      EXPECT_TRUE(deployer->calls().empty());
      EXPECT_EQ(deploy_status_line(station->deploy_status()).state, DeployState::idle);
      continue;
    }
    EXPECT_EQ(message, result->line);
    EXPECT_TRUE(contains(station->log_lines(), kAutoUploadLine));
    std::vector<RecordingDeployer::Call> calls;
    for (int i = 0; i < 2000 && (calls = deployer->calls()).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].package, fs::path(result->package_dir));
    EXPECT_EQ(calls[0].request.board_host, "");
    EXPECT_EQ(calls[0].request.restore_backup, "");
    EXPECT_FALSE(calls[0].request.dry_run);
    EXPECT_NE(deploy_status_line(station->deploy_status()).state, DeployState::idle);
  }
}

}  // namespace
}  // namespace station
