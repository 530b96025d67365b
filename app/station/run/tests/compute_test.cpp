// The computation phase through the solver's backend seam: the guards
// before the solve, and the leave-one-out rescue.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "app/station/config/tests/config_text.h"
#include "app/station/run/compute.h"
#include "app/station/run/tests/fixed_rig_backend.h"
#include "base/clock.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using calib::FisheyeBackend;

// Pose i is told apart by the x of its first left corner: 100 * i.
std::vector<calib::PoseCorners> poses(std::size_t count) {
  // Each pose gets six corners, matching the 3x2 board the fixture asks for, all inside a 640x400
  // picture; left corner k sits at x = 100*i + 10*(k%3), y = 50 + 10*(k/3) + i, so pose 2, corner
  // 4 is (210, 62), and each right corner lies 20 px further left.
  std::vector<calib::PoseCorners> out;
  for (std::size_t i = 0; i < count; ++i) {
    calib::PoseCorners pose{fmt::format("near.p{}", i), {}, {}, 640, 400};
    for (int k = 0; k < 6; ++k) {
      pose.left.push_back({100.0 * static_cast<double>(i) + 10.0 * (k % 3), 50.0 + 10.0 * (k / 3) + i});
      pose.right.push_back({pose.left.back().x - 20, pose.left.back().y});
    }
    out.push_back(pose);
  }
  return out;
}

// Recovers which poses a fit was handed: each pose's first left corner has x = 100*i exactly, so
// dividing by 100 and rounding gives i, e.g. 300 -> 3.
std::set<int> pose_set(const std::vector<std::vector<calib::Point2>>& left) {
  std::set<int> out;
  for (const auto& list : left) out.insert(static_cast<int>(std::lround(list.front().x / 100)));
  return out;
}

// Stereo fits fail whenever `culprit` takes part, naming `named` (or the
// culprit's own place) as OpenCV's ill-conditioned input array.
struct Backend {
  int culprit = -1;  // -1: every fit fails
  std::optional<int> named;
  std::vector<std::set<int>> attempts;
  int failures = 0;

  FisheyeBackend make() {
    FisheyeBackend b = testing::fixed_rig_backend();
    // Keeps the fixed rig's stereo fit as `fitted`, so any subset without the culprit still gets
    // the 50 mm rig answer and the package can be written.
    b.stereo_calibrate = [this, fitted = b.stereo_calibrate](
                             const auto& object, const auto& left, const auto& right, const calib::EyeCalibration& l,
                             const calib::EyeCalibration& r, std::uint32_t width, std::uint32_t height,
                             bool pin) -> std::expected<FisheyeBackend::StereoResult, calib::CalibError> {
      const std::set<int> set = pose_set(left);
      // Only a change of subset is appended, so `attempts` reads as the ordered list of distinct
      // subsets the computation tried.
      if (attempts.empty() || attempts.back() != set) attempts.push_back(set);
      if (culprit < 0 || set.contains(culprit)) {
        // Without `named`, the place is the culprit's index in the sorted set, e.g. culprit 2 in
        // {0,1,2,3} gives 2; when the culprit is absent (the -1 case), find returns end and the
        // place equals the set's size, e.g. 4.
        const int place = named.value_or(static_cast<int>(std::distance(set.begin(), set.find(culprit))));
        // `failures++` numbers the errors from 0, letting a test tell which fit's message the
        // outcome carries.
        return std::unexpected(calib::SolveFailed{fmt::format(
            "fit {}: CALIB_CHECK_COND - Ill-conditioned matrix for input array {} in function 'CalibrateExtrinsics'",
            failures++, place)});
      }
      return fitted(object, left, right, l, r, width, height, pin);
    };
    return b;
  }
};

class Compute : public ::testing::Test {
 protected:
  RunOutcome compute(const std::vector<calib::PoseCorners>& input) {
    // The backend is rebuilt on each call, so a test that reassigns `backend` is seen;
    // `backend_holder` stays a member because the request only points at it.
    backend_holder = backend.make();
    // cols 3 and rows 2 give the six corners per pose that `poses` produces.
    const ComputeRequest request{.status = &status,
                                 .clock = &clock,
                                 .plan = &plan,
                                 .run_dir = dir.path(),
                                 .cols = 3,
                                 .rows = 2,
                                 .backend = &backend_holder};
    return compute_run_calibration(request, input, {});
  }
  static std::string failure(const RunOutcome& outcome) {
    const auto* failed = std::get_if<run_outcome::Failed>(&outcome);
    return failed ? failed->text : "(not failed)";
  }

  // The 50 mm baseline with a 2 mm tolerance fits the fixed rig's translation; min_pairs 3 means 3
  // poses leave no room to drop one while 4 poses allow exactly one.
  RunPlan plan{.calibration_pattern = "3x2", .spacing_mm = 25, .min_pitch_px = 1, .expect_baseline_mm = 50,
               .baseline_tolerance_mm = 2, .min_pairs = 3};
  Backend backend;
  FisheyeBackend backend_holder;
  Locked<RunStatus> status;
  base::ManualClock clock;
  testing::TempDir dir;
};

TEST_F(Compute, GuardsBeforeTheSolve) {
  auto shapes = poses(3);
  // Pose 1 now has 6 left but 5 right corners, which trips the shape self-check.
  shapes[1].right.pop_back();
  EXPECT_EQ(failure(compute(shapes)),
            "calibration computation failed: Calibration solve did not converge: the stereo corner count of every pose "
            "pair must match the chessboard pattern (the shape self-check failed before solving)");
  auto empty = poses(3);
  // A zero picture width must fail on its own guard, with text different from the shape failure.
  empty[0].width = 0;
  EXPECT_TRUE(failure(compute(empty)).starts_with("calibration computation failed: ")) << failure(compute(empty));
  EXPECT_NE(failure(compute(empty)), failure(compute(shapes)));
  // Neither guard lets the computation reach a stereo fit.
  EXPECT_TRUE(backend.attempts.empty());
  // A failed computation leaves its manifest and phase 7.
  EXPECT_EQ(status.copy().phase, 7);
  EXPECT_TRUE(fs::exists(dir.path() / "run_manifest.json"));
}

// Dropping any of the 3 poses would fall below min_pairs 3, so only the full set is tried and its
// error stands.
TEST_F(Compute, ExactlyMinPairsIsNotRetried) {
  backend.culprit = 1;
  const RunOutcome outcome = compute(poses(3));
  EXPECT_TRUE(failure(outcome).starts_with("calibration computation failed: ")) << failure(outcome);
  EXPECT_EQ(backend.attempts, (std::vector<std::set<int>>{{0, 1, 2}}));
}

TEST_F(Compute, LeavesOutTheNamedPoseFirstThenAscending) {
  struct Case {
    int culprit;
    std::optional<int> named;
    std::vector<std::set<int>> attempts;
    int dropped;
  };
  // Case 1: the place 2 names pose 2, so {0,1,3} succeeds second. Case 2: the named pose 0 goes
  // first, fails, then poses 1 and 2 are dropped in ascending order; pose 0 is not tried again.
  // Case 3: place 9 names no pose, so poses 0 to 3 are dropped in turn until {0,1,2} succeeds.
  const Case cases[] = {
      {2, std::nullopt, {{0, 1, 2, 3}, {0, 1, 3}}, 2},
      {2, 0, {{0, 1, 2, 3}, {1, 2, 3}, {0, 2, 3}, {0, 1, 3}}, 2},
      {3, 9, {{0, 1, 2, 3}, {1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.culprit);
    backend = Backend{.culprit = c.culprit, .named = c.named};
    // Cases share one run directory and a manifest is never overwritten, so the previous case's
    // package and manifest are removed first.
    fs::remove_all(dir.path() / "calib");
    fs::remove(dir.path() / "run_manifest.json");
    const RunOutcome outcome = compute(poses(4));
    EXPECT_EQ(backend.attempts, c.attempts);
    ASSERT_TRUE(std::holds_alternative<run_outcome::Completed>(outcome)) << failure(outcome);
    // The note counts poses from 1 but labels them from 0, so dropped pose 2 reads "pose #3
    // near.p2".
    const std::string note = fmt::format(
        "dropped 1 pose (pose #{} near.p{}): its corners make the extrinsics system ill-conditioned; the solve only "
        "succeeds after dropping it, and the remaining 3 poses take part in the solve",
        c.dropped + 1, c.dropped);
    // The package's summary carries the solution's notes into the result line.
    const std::string& line = std::get<run_outcome::Completed>(outcome).line;
    EXPECT_NE(line.find(note), std::string::npos) << line;
  }
}

TEST_F(Compute, TheFirstErrorStandsWhenNoCandidateHelps) {
  // With -1 every fit fails and the place is the set size 4, naming no pose; the full set plus
  // four leave-one-out subsets make 5 attempts.
  backend.culprit = -1;
  const RunOutcome outcome = compute(poses(4));
  EXPECT_EQ(backend.attempts.size(), 5u);
  // The outcome keeps the first fit's error, not the last candidate's.
  EXPECT_NE(failure(outcome).find("fit 0: CALIB_CHECK_COND"), std::string::npos) << failure(outcome);
}

}  // namespace
}  // namespace station
