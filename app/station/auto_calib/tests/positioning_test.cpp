// Positioning one pose on the simulated arm with scripted left-eye pictures:
// the probe and the step never ask the arm for more than its limits allow,
// and what is measured and kept is what the arm really did.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <mutex>

#include "app/station/auto_calib/positioning.h"
#include "app/station/run/tests/scripted_camera.h"
#include "app/station/source/run_plan.h"
#include "app/station/source/tests/sim_station_fixture.h"

namespace station {
namespace {

// Answers each left-eye grab with the next scripted picture; the last one
// repeats.
class LeftEyeScript final : public CameraLink {
 public:
  void push(StationFrame frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
  }
  std::size_t grabs() {
    std::lock_guard lock(mutex_);
    return grabs_;
  }
  std::expected<StationFrame, CameraLinkError> frame(StationPane pane) override {
    std::lock_guard lock(mutex_);
    if (pane != StationPane::Left) return std::unexpected(CameraLinkError::internal("only the left eye is scripted"));
    ++grabs_;
    if (frames_.empty()) return std::unexpected(CameraLinkError::coded("nothing scripted", kFrameUnavailable));
    StationFrame frame = frames_.front();
    if (frames_.size() > 1) frames_.pop_front();
    return frame;
  }
  std::expected<std::pair<StationFrame, StationFrame>, CameraLinkError> stereo_pair() override {
    return std::unexpected(CameraLinkError::internal("not scripted"));
  }
  bool is_live(StationPane) override { return true; }
  std::optional<std::string> unavailable_reason(StationPane) override { return std::nullopt; }
  CameraStatus status(StationPane) override { return {.live = true, .reason = std::nullopt}; }
  std::string describe() override { return "left eye script"; }

 private:
  std::mutex mutex_;
  std::deque<StationFrame> frames_;
  std::size_t grabs_ = 0;
};

// A 4x3 board on a 320x240 picture whose corners span 72 x 48 px from
// (x, y); the detector puts them on pixel centres, so the board's centre
// is found at (x + 35.5, y + 23.5).
StationFrame board_at(double x, double y) { return testing::png_frame(testing::flat_board(4, 3, x, y)); }

class AutoPositioning : public testing::SimStation {
 protected:
  // Axis 1 steers left/right (A), axis 2 up/down (B); `center` is where the
  // first walk goes.
  void open_station(JointCounts center, std::string joint_limits = "[[0, 4095], [0, 4095], [0, 4095], [0, 4095], "
                                                                   "[0, 4095], [1200, 1200]]") {
    testing::ConfigText text;
    text.robot["joint_limits"] = std::move(joint_limits);
    station_ = open(text);
    ASSERT_TRUE(station_);
    ASSERT_TRUE(station_->begin_run());
    auto config = read_station_config(dir.path() / "config.kelmor.toml");
    ASSERT_TRUE(config) << config.error().text();
    auto pose = [&](std::string name, int da, int db) {
      JointCounts counts = center;
      counts[0] = static_cast<std::uint16_t>(counts[0] + da);
      counts[1] = static_cast<std::uint16_t>(counts[1] + db);
      return PlannedPose{.movement = "near", .pose = std::move(name), .index = 1, .counts = counts};
    };
    plan_ = make_run_plan({pose("center", 0, 0), pose("left", -100, 0), pose("right", 0, 0), pose("up", 0, -60),
                           pose("down", 0, 0)},
                          {}, {}, *config, true, false);
    plan_.calibration_pattern = "4x3";
    handles_ = RunHandles{.cancel_requested = cancel_, .status = status_};
    run_ = AutoRun{.handles = &handles_,
                   .station = station_,
                   .plan = &plan_,
                   .camera = camera_.get(),
                   .clock = clock.get(),
                   .pattern = {.cols = 4, .rows = 3}};
    state_.path = dir.path() / "out" / "auto-calib" / "poses.json";
    state_.file.pattern = "4x3";
  }

  std::expected<std::optional<AutoPlaced>, std::string> place_center() {
    return position_auto_pose(run_, state_, plan_.poses[0]);
  }

  std::shared_ptr<LeftEyeScript> camera_ = std::make_shared<LeftEyeScript>();
  std::shared_ptr<Station> station_;
  RunPlan plan_;
  SharedFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Locked<RunStatus>> status_ = std::make_shared<Locked<RunStatus>>();
  RunHandles handles_;
  AutoRun run_;
  AutoPositionState state_;
};

TEST_F(AutoPositioning, AxisAAtItsJointLimitCannotProbe) {
  open_station({2048, 2048, 2048, 2048, 2048, 1200},
               "[[0, 2048], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [1200, 1200]]");
  camera_->push(board_at(100, 96));
  const auto placed = place_center();
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), "pose near.center: automatic edge search failed: axis 1 is already at the count limit; "
                            "cannot probe");
  EXPECT_TRUE(state_.file.distances.empty());
}

TEST_F(AutoPositioning, AProbeCutShortDividesByTheAppliedChangeAndNothingAbove4095IsKept) {
  // Axis A can only go 3 counts up: the board moved 6 px for those 3.
  open_station({4092, 2048, 2048, 2048, 2048, 1200});
  camera_->push(board_at(100, 96));   // at the start: 24 px left of the middle
  camera_->push(board_at(106, 96));   // probe A: +3 counts applied
  camera_->push(board_at(100, 112));  // probe B: +8 counts
  camera_->push(board_at(124, 96));   // after the step: centred
  const auto placed = place_center();
  ASSERT_TRUE(placed) << placed.error();
  ASSERT_TRUE(*placed);
  EXPECT_EQ((*placed)->counts, (JointCounts{4095, 2048, 2048, 2048, 2048, 1200}));
  EXPECT_EQ(camera_->grabs(), 4u);
  ASSERT_EQ(state_.file.distances.size(), 1u);
  const auto measured = state_.file.distances[0].jacobian;
  ASSERT_TRUE(measured);
  EXPECT_NEAR((*measured)[0][0], 2.0, 1e-6);
  EXPECT_NEAR((*measured)[1][0], 0.0, 1e-6);
  EXPECT_NEAR((*measured)[0][1], 0.0, 1e-6);
  EXPECT_NEAR((*measured)[1][1], 2.0, 1e-6);
  EXPECT_EQ(state_.jacobians.at("near"), *measured);
  // The step asked for +12 on A; the limit left +3.
  EXPECT_EQ(status_->copy().message, "near.center: edge search 1/6, error (24.5, 0.5) px -> step [12, 0]");

  remember_pose_counts(state_, "near", "center", (*placed)->counts);
  const auto written = write_auto_poses_file(state_, "4x3", *clock);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(load_auto_positions(state_.path, "4x3").message, std::nullopt);
}

TEST_F(AutoPositioning, AStepThatTheLimitCancelsIsTheZeroStep) {
  open_station({2048, 2048, 2048, 2048, 2048, 1200});
  state_.file.distances.push_back(DistanceRecord{.jacobian = Jacobian{{{2.0, 0.0}, {0.0, 2.0}}},
                                                 .label = "near",
                                                 .points = {{"center", {4095, 2048, 2048, 2048, 2048, 1200}}}});
  camera_->push(board_at(100, 96));
  const auto placed = place_center();
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error(), "pose near.center: automatic edge search failed: target center: the inverted step is 0, "
                            "cannot keep adjusting (current [4095, 2048, 2048, 2048, 2048, 1200])");
  // The stored Jacobian was used: no probe moves, one grab.
  EXPECT_EQ(camera_->grabs(), 1u);
}

TEST_F(AutoPositioning, ASingularProbeIsUsedButNeverKept) {
  open_station({2048, 2048, 2048, 2048, 2048, 1200});
  // The board does not move at all: J is 0, and it is already centred.
  camera_->push(board_at(124, 96));
  const auto placed = place_center();
  ASSERT_TRUE(placed) << placed.error();
  ASSERT_TRUE(*placed);
  EXPECT_EQ(status_->copy().message, "near.center: probe done, J=[[0.000,0.000],[0.000,0.000]] pixel/count");
  EXPECT_TRUE(state_.file.distances.empty());
  EXPECT_FALSE(state_.jacobians.contains("near"));
}

TEST_F(AutoPositioning, FailuresEndThePoseWithTheirText) {
  open_station({2048, 2048, 2048, 2048, 2048, 1200});
  PlannedPose custom = plan_.poses[0];
  custom.pose = "middle";
  const auto refused = position_auto_pose(run_, state_, custom);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "auto calibration only runs the five built-in targets (center/up/down/left/right); got "
                             "custom pose 'middle'");

  // Nothing to see: the grab's own text.
  const auto unseen = place_center();
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error(), "pose near.center: automatic edge search failed: left-eye frame grab failed: nothing "
                            "scripted");

  // Never in band after six moves: the board stays where it is.
  state_.jacobians["near"] = Jacobian{{{2.0, 0.0}, {0.0, 2.0}}};
  camera_->push(board_at(100, 96));
  const auto stuck = place_center();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), "pose near.center: automatic edge search failed: target center: still outside the target "
                           "band after 6 iterations (center (135.5, 119.5), margin 95.5 px)");

  // A stop during a wait.
  cancel_->store(true);
  const auto stopped = place_center();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, std::nullopt);
}

}  // namespace
}  // namespace station
