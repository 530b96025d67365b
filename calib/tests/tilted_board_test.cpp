// Tilted and close boards, where the local corner spacing falls well below
// the median: the refinement window must stay on its own corner, and the
// solve must recover the rig as tightly as from gentle poses.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "calib/opencv_detect.h"
#include "calib/opencv_solve.h"
#include "calib/testing/synthetic_rig.h"

namespace calib {
namespace {

using namespace calib::testing;

// Shared fixture for both tests: entries [0, gentle) of pairs come from varied_poses and entries
// [gentle, size) from tilted_poses, so any loop meant for the tilted boards must start at gentle.
struct Scene {
  StereoRig rig = reference_rig(1280, 800);
  BoardSpec board;
  std::size_t gentle = 15;
  std::vector<RenderedPair> pairs;  // the gentle poses, then the tilted ones
};

// Rendered once for the suite; the poses and noise seeds are fixed.
const Scene& scene() {
  // A function-local static built by an immediately invoked lambda renders the pairs once, on the
  // first call, and both tests then read the same pairs.
  static const Scene s = [] {
    Scene made;
    auto poses = varied_poses(made.rig, made.board, made.gentle);
    // The tilted poses are appended after the gentle ones, which is what puts them at indices
    // gentle and above.
    for (const auto& pose : tilted_poses(made.board)) poses.push_back(pose);
    made.pairs = render_pairs(made.rig, poses, made.board, camera_like_render());
    return made;
  }();
  return s;
}

TEST(TiltedBoards, EveryCornerStaysWithinHalfAPixelOfTheTruth) {
  const auto& s = scene();
  for (std::size_t i = s.gentle; i < s.pairs.size(); ++i)
    for (const auto* view : {&s.pairs[i].left, &s.pairs[i].right}) {
      SCOPED_TRACE(::testing::Message() << "tilted pose " << i - s.gentle << (view == &s.pairs[i].left ? " left" : " right"));
      // Checked before detection, since the corner-by-corner comparison below needs every true
      // corner of this view inside the image.
      ASSERT_TRUE(view->corners_inside);
      const auto found = detect_chessboard_opencv(view->image, s.board.cols, s.board.rows);
      ASSERT_TRUE(found) << to_text(found.error());
      // ASSERT rather than EXPECT, because the loop below indexes found corners by view corner
      // index and would run past a shorter list.
      ASSERT_EQ(found->corners.size(), view->corners.size());
      // Euclidean pixel error per corner: an offset of (0.3, 0.4) gives exactly 0.5, the largest
      // allowed.
      for (std::size_t k = 0; k < view->corners.size(); ++k)
        EXPECT_LE(std::hypot(found->corners[k].x - view->corners[k].x, found->corners[k].y - view->corners[k].y), 0.5)
            << "corner " << k;
    }
}

TEST(TiltedBoards, SolveRecoversTheRigTightly) {
  const auto& s = scene();
  // The results come back two per pair: found[2 * i] is used as pair i's left view and found[2 * i
  // + 1] as its right.
  const auto found = detect_chessboards_opencv(pair_images(s.pairs), s.board.cols, s.board.rows);
  SolveRequest request{{}, s.board.cols, s.board.rows, s.board.spacing};
  for (std::size_t i = 0; i < s.pairs.size(); ++i) {
    ASSERT_TRUE(found[2 * i]) << to_text(found[2 * i].error());
    ASSERT_TRUE(found[2 * i + 1]) << to_text(found[2 * i + 1].error());
    request.poses.push_back({"pose" + std::to_string(i), found[2 * i]->corners, found[2 * i + 1]->corners, s.rig.width,
                             s.rig.height});
  }
  std::vector<std::string> notes;
  // notes gathers the solver's messages and is passed on unchanged to assemble_stereo_solution.
  const auto solved = solve_fisheye_stereo(request, notes);
  ASSERT_TRUE(solved) << to_text(solved.error());
  const auto solution = assemble_stereo_solution(request.poses.size(), solved->fit, solved->rectification, notes);

  const auto& T = s.rig.T;
  // The true baseline is the length of T; T = (60, 0, 0) would give 60, compared with an absolute
  // tolerance of 0.01.
  const double truth_baseline = std::sqrt(T[0] * T[0] + T[1] * T[1] + T[2] * T[2]);
  // Relative focal tolerance: for fx = 800 it allows 0.4 pixels either way.
  const double focal_share = 0.0005;
  EXPECT_NEAR(solution.left.fx, s.rig.left.fx, focal_share * s.rig.left.fx);
  EXPECT_NEAR(solution.left.fy, s.rig.left.fy, focal_share * s.rig.left.fy);
  EXPECT_NEAR(solution.right.fx, s.rig.right.fx, focal_share * s.rig.right.fx);
  EXPECT_NEAR(solution.right.fy, s.rig.right.fy, focal_share * s.rig.right.fy);
  EXPECT_NEAR(solution.baseline_mm, truth_baseline, 0.01);
  // The angle comes back in radians and is turned into degrees for a 0.05 degree limit.
  EXPECT_LE(rotation_angle_between(solution.R, s.rig.R) * 180 / std::numbers::pi, 0.05);
  std::printf("tilted and gentle poses: fx %.3f/%.3f baseline %.4f/%.4f rms %.4f\n", solution.left.fx, s.rig.left.fx,
              solution.baseline_mm, truth_baseline, solution.stereo_rms_px);
}

}  // namespace
}  // namespace calib
