// The solve recovers a known rig from pictures rendered through it.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "calib/opencv_detect.h"
#include "calib/opencv_solve.h"
#include "calib/testing/synthetic_rig.h"

namespace calib {
namespace {

using namespace calib::testing;

// Blur and noise strengths used when rendering the synthetic pictures.
struct RigCase {
  const char* name;
  double blur;
  double noise;
};

class SolveRecoversTheRig : public ::testing::TestWithParam<RigCase> {};

// Renders 12 varied board poses through a known rig, detects corners with OpenCV, solves, and
// compares the result with the rig's own parameters.
TEST_P(SolveRecoversTheRig, IntrinsicsBaselineAndRotation) {
  const auto rig = reference_rig(960, 600);
  const BoardSpec board;
  RenderOptions options;
  options.blur_sigma = GetParam().blur;
  options.noise_sigma = GetParam().noise;
  const auto pairs = render_pairs(rig, varied_poses(rig, board, 12), board, options);
  const auto images = pair_images(pairs);
  // The results are interleaved per pair, left then right, hence the indices 2i and 2i+1 below.
  const auto found = detect_chessboards_opencv(images, board.cols, board.rows);
  // Starts with no poses; the loop below adds one per rendered pair.
  SolveRequest request{{}, board.cols, board.rows, board.spacing};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_TRUE(found[2 * i]) << to_text(found[2 * i].error());
    ASSERT_TRUE(found[2 * i + 1]) << to_text(found[2 * i + 1].error());
    request.poses.push_back({"pose" + std::to_string(i), found[2 * i]->corners, found[2 * i + 1]->corners, rig.width,
                             rig.height});
  }
  std::vector<std::string> notes;
  const auto solved = solve_fisheye_stereo(request, notes);
  ASSERT_TRUE(solved) << to_text(solved.error());
  // Builds the final solution from the fit and the rectification; the baseline is taken from the
  // fitted T.
  const auto solution = assemble_stereo_solution(request.poses.size(), solved->fit, solved->rectification, notes);

  // The true baseline is the Euclidean length of the rig's translation.
  const double truth_baseline = std::sqrt(rig.T[0] * rig.T[0] + rig.T[1] * rig.T[1] + rig.T[2] * rig.T[2]);
  // Focal lengths must come within 0.3 % of the truth, for example ±1.8 px at 600 px.
  EXPECT_NEAR(solution.left.fx, rig.left.fx, 0.003 * rig.left.fx);
  EXPECT_NEAR(solution.left.fy, rig.left.fy, 0.003 * rig.left.fy);
  EXPECT_NEAR(solution.right.fx, rig.right.fx, 0.003 * rig.right.fx);
  EXPECT_NEAR(solution.right.fy, rig.right.fy, 0.003 * rig.right.fy);
  EXPECT_NEAR(solution.baseline_mm, truth_baseline, 0.1);
  // The angle between the rotations is converted from radians to degrees and must stay under
  // 0.05°.
  EXPECT_LE(rotation_angle_between(solution.R, rig.R) * 180 / std::numbers::pi, 0.05);
  EXPECT_LT(solution.stereo_rms_px, 0.5);
  EXPECT_EQ(solution.valid_poses, 12u);
  // Prints each estimate next to its true value, so the accuracy is visible in the test log.
  std::printf("%s: fx %.3f/%.3f fy %.3f/%.3f baseline %.4f/%.4f rotation error %.4f deg rms %.4f\n", GetParam().name,
              solution.left.fx, rig.left.fx, solution.left.fy, rig.left.fy, solution.baseline_mm, truth_baseline,
              rotation_angle_between(solution.R, rig.R) * 180 / std::numbers::pi, solution.stereo_rms_px);
}

// One sharp and one blurred, noisy render; each case's name becomes the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Renders, SolveRecoversTheRig,
                         ::testing::Values(RigCase{"sharp", 0, 0}, RigCase{"blurred_noisy", 1.2, 3}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace calib
