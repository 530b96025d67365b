// One pose's capture on a scripted camera and a manual clock: the retry
// ladder, the stillness re-checks, the pitch and size checks, the files.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/station/run/capture.h"
#include "app/station/run/tests/scripted_camera.h"
#include "app/station/config/tests/config_text.h"
#include "base/clock.h"
#include "calib/opencv_detect.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using testing::blank_pair;
using testing::board_pair;
using testing::ScriptedCamera;
using testing::ScriptedGrab;

// Fixture that builds one CaptureRequest from its own fields; tests change min_pitch_px or
// retry_scales before calling capture(), and the files land in dir.
class Capture : public ::testing::Test {
 protected:
  CaptureResult capture() {
    CaptureRequest request{.camera = &camera,
                           .clock = &clock,
                           .cancel_requested = &cancel,
                           .status = &status,
                           .run_dir = dir.path(),
                           .base_name = "near-up",
                           .message_prefix = "Pose 1/1 - near.up",
                           .pattern = {4, 3},
                           .min_pitch_px = min_pitch_px,
                           .retry_scales = retry_scales};
    // start is taken on every call, so waited_s covers only the latest capture even though the
    // manual clock is shared across calls.
    start = clock.monotonic_now();
    return capture_pose(request);
  }
  double waited_s() const { return std::chrono::duration<double>(clock.monotonic_now() - start).count(); }
  std::size_t files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
  }

  ScriptedCamera camera;
  base::ManualClock clock;
  std::atomic<bool> cancel{false};
  Locked<RunStatus> status;
  testing::TempDir dir;
  double min_pitch_px = 10;
  std::vector<double> retry_scales{0.5, 1.0, 2.0, 3.0};
  std::chrono::steady_clock::time_point start;
};

TEST_F(Capture, StillBoardIsCapturedOnTheSecondDetection) {
  // One pair is pushed, yet two grabs are expected: the first detection is re-checked before it
  // counts. The 12 corners are 4 × 3, the requested pattern.
  camera.push(board_pair(80, 60));
  auto result = capture();
  auto* captured = std::get_if<capture_result::Captured>(&result);
  ASSERT_NE(captured, nullptr);
  EXPECT_EQ(camera.grabs(), 2u);
  EXPECT_DOUBLE_EQ(waited_s(), 0.7);
  EXPECT_EQ(captured->left.size(), 12u);
  EXPECT_EQ(captured->width, 320u);
  EXPECT_EQ(captured->left_path, dir.path() / "near-up_left.png");
  EXPECT_TRUE(fs::exists(captured->left_path));
  EXPECT_TRUE(fs::exists(captured->right_path));
  EXPECT_EQ(files(), 2u);
}

TEST_F(Capture, FailedDetectionsClimbTheLadder) {
  struct Case {
    std::vector<double> scales;
    double waited;
  };
  // Both cases fail after 5 grabs, one first try plus one per ladder scale. They differ only in
  // the first scale and by 0.5 s, so the test expects a negative scale to add no wait where 0.5
  // added half a second.
  for (const Case& c : {Case{{0.5, 1.0, 2.0, 3.0}, 6.5}, Case{{-1.0, 1.0, 2.0, 3.0}, 6.0}}) {
    ScriptedCamera fresh;
    fresh.push(blank_pair());
    retry_scales = c.scales;
    CaptureRequest request{.camera = &fresh, .clock = &clock, .cancel_requested = &cancel, .status = &status,
                           .run_dir = dir.path(), .base_name = "near-up", .message_prefix = "Pose 1/1 - near.up",
                           .pattern = {4, 3}, .min_pitch_px = 10, .retry_scales = retry_scales};
    const auto before = clock.monotonic_now();
    auto result = capture_pose(request);
    auto* failed = std::get_if<capture_result::Failed>(&result);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(fresh.grabs(), 5u);
    EXPECT_DOUBLE_EQ(std::chrono::duration<double>(clock.monotonic_now() - before).count(), c.waited);
    EXPECT_TRUE(failed->reason.starts_with("no complete chessboard in 5 consecutive attempts (last: left-eye "
                                           "detection failed: "))
        << failed->reason;
    EXPECT_TRUE(failed->reason.ends_with(");this pose has no usable image pair and the retry ladder is exhausted"));
    EXPECT_EQ(files(), 0u);
  }
}

TEST_F(Capture, MovingBoardFailsAfterElevenChecks) {
  // Each pair moves the board 8 px further than the last, so no two detections agree. Only 11 of
  // the 12 pairs are grabbed, and the 7.7 s in the reason equals 11 × 0.7 s.
  for (int i = 0; i < 12; ++i) camera.push(board_pair(60 + 8 * i, 60));
  auto result = capture();
  auto* failed = std::get_if<capture_result::Failed>(&result);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(camera.grabs(), 11u);
  EXPECT_TRUE(failed->reason.starts_with("11 consecutive re-checks never saw a still image (about 7.7 s; last: image "
                                         "is still moving (corner shift vs. the previous detection: mean "))
      << failed->reason;
  EXPECT_TRUE(failed->reason.ends_with(
      ");this pose has no usable image pair -- losing a pose is acceptable, keeping a mid-motion image is not"));
  EXPECT_EQ(files(), 0u);
}

TEST(CornerShift, StillnessBoundary) {
  const std::vector<calib::Point2> before{{10, 10}, {20, 10}};
  const auto moved = [&](double dx) {
    std::vector<calib::Point2> out = before;
    for (auto& p : out) p.x += dx;
    return out;
  };
  // A shift of exactly 5.0 px on both eyes still passes, so the test holds the still limit
  // inclusive.
  const CornerShift exact = corner_shift(before, before, moved(5.0), moved(5.0));
  EXPECT_DOUBLE_EQ(exact.mean, 5.0);
  EXPECT_DOUBLE_EQ(exact.max, 5.0);
  EXPECT_TRUE(exact.mean <= kStillShiftPx && exact.max <= kStillShiftPx);
  // Moving only the left eye by 5.01 px pushes max over the limit, so one moving eye is enough to
  // fail.
  const CornerShift over = corner_shift(before, before, moved(5.01), moved(0));
  EXPECT_GT(over.max, kStillShiftPx);
  // A corner count that differs from before gives infinite mean and max, so such a pair can never
  // pass as still.
  const CornerShift counts = corner_shift(before, before, {{10, 10}}, before);
  EXPECT_TRUE(std::isinf(counts.mean) && std::isinf(counts.max));
}

TEST_F(Capture, PitchEqualToTheMinimumPasses) {
  const calib::GrayImage image = testing::flat_board(4, 3, 80, 60);
  auto corners = calib::detect_chessboard_opencv(image, 4, 3);
  ASSERT_TRUE(corners);
  // Setting the minimum to the board's own measured pitch shows equality passes; the next larger
  // double must then fail.
  min_pitch_px = minimum_pitch(corners->corners, 4);
  camera.push(board_pair(80, 60));
  EXPECT_TRUE(std::holds_alternative<capture_result::Captured>(capture()));

  min_pitch_px = std::nextafter(min_pitch_px, 1e9);
  camera.push(board_pair(80, 60));
  auto result = capture();
  auto* failed = std::get_if<capture_result::Failed>(&result);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->reason.find("the chessboard is too small in the image: minimum pitch "), std::string::npos);

  // Three decimals, whatever the size of the numbers.
  min_pitch_px = 1000;
  camera.push(board_pair(80, 60));
  result = capture();
  failed = std::get_if<capture_result::Failed>(&result);
  ASSERT_NE(failed, nullptr);
  // The pitch failure climbs the ladder like a failed detection, hence the 5 attempts; the board's
  // pitch prints as 24.000 px.
  EXPECT_EQ(failed->reason,
            "no complete chessboard in 5 consecutive attempts (last: the chessboard is too small in the image: "
            "minimum pitch 24.000 px < [calibration].min_pitch_px 1000.000 px);this pose has no usable image pair "
            "and the retry ladder is exhausted");
}

// After a first detection has written the pose's pictures, a later grab
// that fails the pose must not leave them behind.
TEST_F(Capture, APoseFailingOnALaterGrabLeavesNoImages) {
  // Each case passes on the first grab and then fails on the second in a different way; each must
  // end after two grabs with no regular file left.
  struct Case {
    std::string name;
    ScriptedGrab second;
    std::string reason_start;
  };
  const std::vector<Case> cases{
      {"grab error", std::unexpected(CameraLinkError::internal("gone")), "could not grab this left/right pair: "},
      {"refused frame", std::pair{StationFrame{station_frame::Image{{0x00, 0x01, 0x02}}}, StationFrame{station_frame::Image{{0x00, 0x01, 0x02}}}},
       "the left eye frame is neither a whole JPEG nor a PNG"},
      {"failed write", board_pair(80, 60), "image write failed "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir run_dir;
    ScriptedCamera fresh;
    fresh.push(board_pair(80, 60));
    fresh.push(c.second);
    // The failed write: the left picture's name is taken by a directory
    // that is not ours by the second grab.
    if (c.name == "failed write") {
      // The hook gets the grab's number; just before the second grab it swaps the left picture for
      // a non-empty directory, so writing the left picture again fails.
      fresh.on_grab = [&](std::size_t number) {
        if (number != 2) return;
        fs::remove(run_dir.path() / "near-up_left.png");
        fs::create_directories(run_dir.path() / "near-up_left.png" / "keep");
      };
    }
    CaptureRequest request{.camera = &fresh, .clock = &clock, .cancel_requested = &cancel, .status = &status,
                           .run_dir = run_dir.path(), .base_name = "near-up", .message_prefix = "Pose 1/1 - near.up",
                           .pattern = {4, 3}, .min_pitch_px = 10, .retry_scales = retry_scales};
    auto result = capture_pose(request);
    auto* failed = std::get_if<capture_result::Failed>(&result);
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->reason.starts_with(c.reason_start)) << failed->reason;
    EXPECT_EQ(fresh.grabs(), 2u);
    // Only regular files count because the failed-write case leaves its own directory behind.
    for (const auto& entry : fs::directory_iterator(run_dir.path()))
      EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

TEST_F(Capture, PairFaultsFailThePose) {
  // Sizes differing: a detection failure, through the whole ladder.
  const calib::GrayImage tall = testing::flat_board(4, 3, 80, 60);
  const calib::GrayImage short_one = testing::flat_board(4, 3, 80, 60, 24, 320, 200);
  // The right image is 320x200 against the left's 320x240, as the expected reason shows; the
  // mismatch is treated as a failed detection and climbs the whole ladder.
  camera.push(std::pair{testing::png_frame(tall), testing::png_frame(short_one)});
  auto result = capture();
  ASSERT_TRUE(std::holds_alternative<capture_result::Failed>(result));
  EXPECT_NE(std::get<capture_result::Failed>(result).reason.find(
                "(last: left and right dimensions differ (left 320x240, right 320x200): this is not the same pair of "
                "images)"),
            std::string::npos);
}

TEST_F(Capture, AFailingRightWriteRemovesTheLeftFile) {
  // A non-empty directory at the right picture's path makes that write fail after the left picture
  // has been written.
  fs::create_directory(dir.path() / "near-up_right.png");
  fs::create_directory(dir.path() / "near-up_right.png" / "keep");
  camera.push(board_pair(80, 60));
  auto result = capture();
  auto* failed = std::get_if<capture_result::Failed>(&result);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->reason.starts_with("image write failed " + (dir.path() / "near-up_right.png").string() + ": "))
      << failed->reason;
  // The left file must be gone too, and a single grab shows that a write failure is not retried.
  EXPECT_FALSE(fs::exists(dir.path() / "near-up_left.png"));
  EXPECT_EQ(camera.grabs(), 1u);
}

TEST_F(Capture, AGrabErrorIsNotRetried) {
  camera.push(std::unexpected(CameraLinkError::internal("gone")));
  auto result = capture();
  auto* failed = std::get_if<capture_result::Failed>(&result);
  ASSERT_NE(failed, nullptr);
  // A grab error fails the pose at once, with one grab and no wait.
  EXPECT_EQ(failed->reason, "could not grab this left/right pair: bridge internal error: gone");
  EXPECT_EQ(camera.grabs(), 1u);
  EXPECT_EQ(waited_s(), 0.0);
}

TEST_F(Capture, AStopEndsTheWait) {
  camera.push(blank_pair());
  // Setting the stop before capture starts gives Stopped without a single grab.
  cancel = true;
  EXPECT_TRUE(std::holds_alternative<capture_result::Stopped>(capture()));
  EXPECT_EQ(camera.grabs(), 0u);
}

TEST(ImageBaseName, StaysInsideTheRunDirectory) {
  // Going by the expected names, slashes, NUL and the leading dot become underscores, while the
  // other dots stay.
  EXPECT_EQ(safe_image_base_name("near", "up"), "near-up");
  EXPECT_EQ(safe_image_base_name("../../x", "up"), "_._.._x-up");
  EXPECT_EQ(safe_image_base_name(std::string("a\0b", 3), "p/q"), "a_b-p_q");
}

// One run's poses in plan order, and the names they get.
TEST(ImageBaseName, EveryPoseOfARunHasItsOwn) {
  // Worked example: "a-b"+"c" and "a"+"b-c" both join to "a-b-c", so the third pose gets "-3"
  // because the second took "-2"; "a/b"+"c" becomes "a_b-c", so "a_b"+"c" gets "-2"; "a-b-c"+"2"
  // meets the taken "a-b-c-2" and becomes "a-b-c-2-2".
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> run = {
      {{"a-b", "c"}, "a-b-c"},     {{"a-b", "c-2"}, "a-b-c-2"}, {{"a", "b-c"}, "a-b-c-3"},
      {{"a/b", "c"}, "a_b-c"},     {{"a_b", "c"}, "a_b-c-2"},   {{"near", "up"}, "near-up"},
      {{"a-b-c", "2"}, "a-b-c-2-2"},
  };
  std::set<std::string> taken;
  for (const auto& [pose, name] : run) EXPECT_EQ(claim_image_base_name(taken, pose.first, pose.second), name);
}

}  // namespace
}  // namespace station
