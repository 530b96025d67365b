// The configuration fixture is usable: the station reads it, every board of
// its fifteen poses lies well inside both pictures, and the engine's solve
// and package finalize over corners detected in the rendered pictures pass
// every quality gate with the rig's baseline.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/station/config/station_config.h"
#include "calib/opencv_detect.h"
#include "calib/opencv_solve.h"
#include "calib/package.h"
#include "calib/solve.h"
#include "tools/station_rig/fixture.h"

namespace station_rig {
namespace {

using namespace std::chrono_literals;

// Builds the same arm and rig pair as ArmAndRig, plus a scratch directory named by process id.
// Separate test processes therefore never share files.
struct Fixture {
  Fixture() {
    auto started = sim_arm::SimArm::start();
    if (!started) std::abort();
    arm = std::move(*started);
    rig = StationRig::start(*arm);
    dir = std::filesystem::temp_directory_path() / ("lq-rig-fixture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  ~Fixture() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::unique_ptr<sim_arm::SimArm> arm;
  std::unique_ptr<StationRig> rig;
  std::filesystem::path dir;
};

TEST(StationRigFixture, TheStationReadsItWithFifteenPosesInThreeDistances) {
  Fixture f;
  // The temporary stream is flushed and closed at the end of this statement, before the reader
  // opens the file.
  std::ofstream(f.dir / "station.toml") << fixture_config(*f.rig, f.arm->port_path());
  const auto config = station::read_station_config(f.dir / "station.toml");
  ASSERT_TRUE(config) << config.error().text();
  // One group for each entry of kDistances: near, middle and far.
  ASSERT_EQ(config->movements.size(), 3u);
  for (const auto& group : config->movements) {
    EXPECT_EQ(group.poses.size(), 5u) << group.name;
    for (const char* name : {"center", "up", "down", "left", "right"}) EXPECT_TRUE(group.poses.contains(name));
  }
  // The config holds the baseline to one decimal, so a 0.05 tolerance checks it reads as 50.0.
  EXPECT_NEAR(config->calibration.expect_baseline_mm, 50.0, 0.05);
}

TEST(StationRigFixture, EveryBoardIsInsideBothPicturesAndTheTaughtCountsNearTheirTargets) {
  Fixture f;
  const double width = f.rig->options().width, height = f.rig->options().height;
  for (const DistanceGroup& group : fixture_groups(*f.rig)) {
    for (const TaughtPose& pose : group.poses) {
      SCOPED_TRACE(group.name + "/" + pose.name);
      // Both the aimed and the taught counts must keep every corner at least 20 px inside the
      // picture, in both eyes. This leaves room for the 30-count offset.
      for (const Counts& counts : {pose.aim, pose.taught}) {
        const auto [left, right] = f.rig->true_corners(counts);
        for (const auto* eye : {&left, &right}) {
          for (const calib::Point2& c : *eye) {
            EXPECT_TRUE(c.x >= 20 && c.y >= 20 && c.x <= width - 20 && c.y <= height - 20) << c.x << "," << c.y;
          }
        }
      }
      // Within two 40-count steps of the aim.
      for (std::size_t axis = 0; axis < 6; ++axis) EXPECT_LE(std::abs(pose.aim[axis] - pose.taught[axis]), 80);
      const calib::Point2 aim = bounds_centre(f.rig->true_corners(pose.aim).first);
      // These fractions restate kTargets. turn_for stops at 0.01 px, but counts_for rounds to
      // whole counts of 0.2 degrees. One count is about 1 px at a focal length of 300 px, so 2 px
      // leaves margin.
      const double fx = pose.name == "left" ? 0.28 : pose.name == "right" ? 0.72 : 0.5;
      const double fy = pose.name == "up" ? 0.28 : pose.name == "down" ? 0.72 : 0.5;
      EXPECT_NEAR(aim.x, fx * width, 2.0);
      EXPECT_NEAR(aim.y, fy * height, 2.0);
    }
  }
}

TEST(StationRigFixture, ASolveOverTheRenderedPosesPassesEveryGate) {
  Fixture f;
  const RigOptions& options = f.rig->options();
  const calib::testing::BoardSpec& board = options.board;
  std::vector<calib::testing::BoardPose> poses;
  std::vector<std::string> labels;
  for (const DistanceGroup& group : fixture_groups(*f.rig)) {
    for (const TaughtPose& pose : group.poses) {
      poses.push_back(board_pose(options.model, pose.aim));
      labels.push_back(group.name + "/" + pose.name);
    }
  }
  // Renders the aim counts, not the taught ones. `found` lists left then right for each pair,
  // hence the indices 2i and 2i+1.
  const auto pairs = calib::testing::render_pairs(f.rig->stereo_rig(), poses, board, calib::testing::camera_like_render());
  const auto images = calib::testing::pair_images(pairs);
  const auto found = calib::detect_chessboards_opencv(images, board.cols, board.rows);
  // Pose list filled in the loop below; the board geometry comes from the rig's options.
  calib::SolveRequest solve{{}, board.cols, board.rows, board.spacing};
  calib::PackageRequest request;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_TRUE(found[2 * i] && found[2 * i + 1]) << labels[i];
    solve.poses.push_back({labels[i], found[2 * i]->corners, found[2 * i + 1]->corners, options.width, options.height});
    request.poses.push_back({labels[i], found[2 * i]->corners, found[2 * i + 1]->corners});
  }
  std::vector<std::string> notes;
  const auto solved = calib::solve_fisheye_stereo(solve, notes);
  ASSERT_TRUE(solved) << calib::to_text(solved.error());
  const auto solution = calib::assemble_stereo_solution(solve.poses.size(), solved->fit, solved->rectification, notes);
  const FixtureSettings settings;
  request.capture_dir = f.dir / "captures";
  request.calib_dir = f.dir / "run" / "calib";
  // Spacing, minimum pairs, expected baseline and tolerance: the same FixtureSettings defaults
  // fixture_config writes, with 50 mm as the baseline.
  request.config = {board.spacing, settings.min_pairs, 50.0, settings.baseline_tolerance_mm};
  request.corners_per_row = board.cols;
  request.rows = board.rows;
  request.image_width = options.width;
  request.image_height = options.height;
  const auto outcome = calib::finalize_calibration_package(request, solution);
  ASSERT_TRUE(outcome) << calib::to_text(outcome.error());
  std::printf("[station rig] fixture solve: %s; baseline deviation %.3f mm\n", outcome->summary.c_str(),
              outcome->baseline_mm - 50.0);
  EXPECT_TRUE(outcome->passed) << outcome->summary;
  // Apart from the gates, the solved baseline must be within the configured 2 mm of the rig's 50
  // mm.
  EXPECT_NEAR(outcome->baseline_mm, 50.0, settings.baseline_tolerance_mm);
}

}  // namespace
}  // namespace station_rig
