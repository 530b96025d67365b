/*
 * Tests the OpenCV-backed chessboard detector on synthetic stereo renders whose true corner
 * positions are known, scoring found corners by their worst and root-mean-square pixel distance
 * from the truth. The other tests cover the error texts for a board that is not found or a pattern
 * OpenCV refuses, the refinement half-window derived from median nearest-neighbour spacing, and
 * that the batch detector returns its results in input order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/calib3d.hpp>

#include "calib/opencv_detect.h"
#include "calib/testing/synthetic_rig.h"

namespace calib {
namespace {

using namespace calib::testing;

// Indexes `found` by the size of `truth`, so `found` must hold at least as many points.
double max_error(const std::vector<Point2>& found, const std::vector<Point2>& truth) {
  double worst = 0;
  for (std::size_t i = 0; i < truth.size(); ++i)
    worst = std::max(worst, std::hypot(found[i].x - truth[i].x, found[i].y - truth[i].y));
  return worst;
}

// Distances 3 and 4 give sqrt((9 + 16) / 2) ≈ 3.54; an empty `truth` divides zero by zero and
// gives NaN.
double rms_error(const std::vector<Point2>& found, const std::vector<Point2>& truth) {
  double sum = 0;
  for (std::size_t i = 0; i < truth.size(); ++i)
    sum += std::pow(found[i].x - truth[i].x, 2) + std::pow(found[i].y - truth[i].y, 2);
  return std::sqrt(sum / static_cast<double>(truth.size()));
}

TEST(DetectChessboard, SharpRendersGiveEveryCornerInBoardOrder) {
  const auto rig = reference_rig(640, 400);
  const BoardSpec board;
  RenderOptions options;
  options.supersample = 8;
  // Three poses, each giving a left and a right view: six detections, all of which must succeed.
  const auto pairs = render_pairs(rig, varied_poses(rig, board, 3), board, options);
  for (const auto& pair : pairs)
    for (const auto* view : {&pair.left, &pair.right}) {
      const auto found = detect_chessboard_opencv(view->image, board.cols, board.rows);
      ASSERT_TRUE(found) << to_text(found.error());
      EXPECT_EQ(found->cols, board.cols);
      EXPECT_EQ(found->rows, board.rows);
      // Checked before the error helpers, which index `found` by the truth's size.
      ASSERT_EQ(found->corners.size(), std::size_t{board.cols} * board.rows);
      // Sub-pixel refinement on an anti-aliased render: a tenth of a pixel
      // on average, no corner off by more than a fifth.
      EXPECT_LE(rms_error(found->corners, view->corners), 0.1);
      EXPECT_LE(max_error(found->corners, view->corners), 0.2);
    }
}

TEST(DetectChessboard, SectorBasedPassFindsWhatTheClassicPassMisses) {
  // No quiet zone and a dark surround: the classic detector cannot separate
  // the outer squares, the sector-based one still sees the board.
  const auto rig = reference_rig(640, 400);
  BoardSpec board;
  // Squares run to the board's edge on a dark background, which is what defeats the classic pass.
  board.border_squares = 0;
  RenderOptions options;
  options.background = 25;
  const auto view = render_view(rig.left, rig.width, rig.height, frontal_pose(board, 700, {0.1, 0.2, 0.05}), board, options);
  // Wraps the image's buffer without copying; the const_cast only satisfies cv::Mat's constructor,
  // and the detector reads the picture without writing it.
  const cv::Mat picture(400, 640, CV_8UC1, const_cast<std::uint8_t*>(view.image.pixels.data()));
  std::vector<cv::Point2f> classic;
  // Flags 7 combine adaptive threshold, image normalisation and quad filtering.
  ASSERT_FALSE(cv::findChessboardCorners(picture, cv::Size(9, 6), classic, 7));

  const auto found = detect_chessboard_opencv(view.image, board.cols, board.rows);
  ASSERT_TRUE(found) << to_text(found.error());
  ASSERT_EQ(found->corners.size(), 54u);
  // Unrefined corners, in OpenCV's order: a half turn of the board's
  // numbering is OpenCV's choice and is kept.
  std::vector<Point2> reversed(view.corners.rbegin(), view.corners.rend());
  // The 0.5 pixel tolerance allows for the lack of sub-pixel refinement; the smaller of the two
  // errors accepts either numbering.
  EXPECT_LE(std::min(max_error(found->corners, view.corners), max_error(found->corners, reversed)), 0.5);
}

TEST(DetectChessboard, Failures) {
  GrayImage blank{320, 200, std::vector<std::uint8_t>(320 * 200, 128)};
  const auto none = detect_chessboard_opencv(blank, 9, 6);
  ASSERT_FALSE(none);
  EXPECT_EQ(to_text(none.error()),
            "Chessboard not detected: 9 × 6 inner corners, Neither OpenCV pass (findChessboardCorners / "
            "findChessboardCornersSB) found a complete chessboard");

  // OpenCV itself refuses a pattern with a side of 2.
  const auto narrow = detect_chessboard_opencv(blank, 2, 5);
  ASSERT_FALSE(narrow);
  const auto text = to_text(narrow.error());
  EXPECT_TRUE(text.starts_with("Chessboard not detected: 0 × 0 inner corners, OpenCV call failed: ")) << text;
  EXPECT_NE(text.find("Both width and height of the pattern should have bigger than 2"), std::string::npos) << text;
  EXPECT_NE(text.find(" (code: "), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(RefineWindow, FollowsTheMedianSpacing) {
  const double inf = std::numeric_limits<double>::infinity();
  // The expected half-window is median / 4 rounded to the nearest integer and clamped to 7..21: 41
  // gives 10.25, so 10; 100 gives 25, so 21. A zero, negative or non-finite median, or a single
  // corner, gives the floor of 7.
  const struct {
    double median;
    std::size_t corners;
    int h;
  } cases[] = {
      // 7.5 rounds up to 8; 29.9 / 4 rounds down to the floor.
      {10, 54, 7},  {29.9, 54, 7}, {30, 54, 8},  {41, 54, 10}, {84, 54, 21}, {100, 54, 21},
      {0, 54, 7},   {-3, 54, 7},   {inf, 54, 7}, {std::nan(""), 54, 7}, {41, 1, 7}, {1e300, 54, 21},
  };
  for (const auto& c : cases) EXPECT_EQ(refine_half_window(c.median, c.corners), c.h) << c.median;
}

TEST(RefineWindow, MedianNearestNeighbourSpacing) {
  // Nearest distances 1, 1, 2, 2 (sorted): the upper middle value is 2.
  const std::vector<Point2> line{{0, 0}, {1, 0}, {3, 0}, {5, 0}};
  EXPECT_EQ(median_nearest_neighbour_spacing(line), 2.0);
  const std::vector<Point2> stacked{{4, 4}, {4, 4}, {4, 4}};
  // Coincident points have nearest distance 0, and the next line shows that this falls back to the
  // floor window.
  EXPECT_EQ(median_nearest_neighbour_spacing(stacked), 0.0);
  EXPECT_EQ(refine_half_window(median_nearest_neighbour_spacing(stacked), stacked.size()), 7);
  // A lone point has no neighbour, so its spacing is infinite.
  EXPECT_TRUE(std::isinf(median_nearest_neighbour_spacing(std::vector<Point2>{{1, 1}})));
}

TEST(DetectChessboard, BatchKeepsThePictureOrder) {
  const auto rig = reference_rig(640, 400);
  const BoardSpec board;
  // Default render options, without supersampling, hence the looser 0.3 pixel tolerance below.
  const auto pairs = render_pairs(rig, varied_poses(rig, board, 2), board, {});
  GrayImage blank{64, 64, std::vector<std::uint8_t>(64 * 64, 200)};
  const std::vector<const GrayImage*> images{&pairs[0].left.image, &blank, &pairs[1].right.image};
  const auto results = detect_chessboards_opencv(images, board.cols, board.rows, 3);
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]);
  EXPECT_LE(max_error(results[0]->corners, pairs[0].left.corners), 0.3);
  // The blank picture fails without disturbing its neighbours' slots.
  EXPECT_FALSE(results[1]);
  ASSERT_TRUE(results[2]);
  EXPECT_LE(max_error(results[2]->corners, pairs[1].right.corners), 0.3);
}

}  // namespace
}  // namespace calib
