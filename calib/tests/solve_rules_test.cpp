// The rules of the solve around OpenCV, with exact values put in through
// the backend seam.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "calib/opencv_solve.h"

namespace calib {
namespace {

// An OpenCV error carrying the CALIB_CHECK_COND marker and "input array 2", which the solve
// reports as pose 3 (c) because the array index counts from 0.
const std::string kCheckCondText =
    "OpenCV(4.6.0) fisheye.cpp:1400: error: (-3:Internal error) CALIB_CHECK_COND - Ill-conditioned matrix for input "
    "array 2 in function 'CalibrateExtrinsics' (code: StsInternal, -3)";

// A scripted backend: each eye call pops the next scripted answer, the pair
// and the rectification answer from per-fit settings.
struct Script {
  // Consumed in order, one per eye call; once they run out, every call returns a default eye with
  // a monocular RMS of 0.5.
  std::vector<std::expected<EyeCalibration, CalibError>> eye_answers;
  std::size_t eye_calls = 0;
  // Records, for every eye call, whether CALIB_CHECK_COND was requested.
  std::vector<bool> eye_check_flags;
  // Index 0 is used for the first stereo fit and index 1 for the refit with k3/k4 pinned, chosen
  // by the `pinned` argument.
  double stereo_rms[2] = {0.3, 0.3};  // first fit, pinned refit
  std::array<double, 3> T[2] = {{-50, 0, 0}, {-50, 0, 0}};
  // Written into the rectified projection matrices, so each fit can be given its own focal length.
  double focal[2] = {400, 400};
  int stereo_calls = 0;

  // The lambdas capture `this`, so the Script must outlive every solve that uses this backend.
  FisheyeBackend backend() {
    FisheyeBackend b;
    b.calibrate_eye = [this](const auto&, const auto&, std::uint32_t, std::uint32_t, bool, bool check) {
      eye_check_flags.push_back(check);
      if (eye_calls < eye_answers.size()) return eye_answers[eye_calls++];
      ++eye_calls;
      return std::expected<EyeCalibration, CalibError>(EyeCalibration{{400, 0, 320, 0, 400, 200, 0, 0, 1}, {}, 0.5});
    };
    b.stereo_calibrate = [this](const auto&, const auto&, const auto&, const EyeCalibration& l,
                                const EyeCalibration& r, std::uint32_t, std::uint32_t, bool pinned) {
      ++stereo_calls;
      FisheyeBackend::StereoResult out;
      out.left = l;
      out.right = r;
      out.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
      out.T = T[pinned ? 1 : 0];
      out.rms = stereo_rms[pinned ? 1 : 0];
      return std::expected<FisheyeBackend::StereoResult, CalibError>(out);
    };
    b.rectify = [this](const StereoFit& fit, std::uint32_t, std::uint32_t) {
      // The fits are told apart by their stereo RMS.
      const int which = fit.stereo_rms == stereo_rms[0] ? 0 : 1;
      Rectification r;
      r.P1[0] = r.P1[5] = r.P2[0] = r.P2[5] = focal[which];
      return std::expected<Rectification, CalibError>(r);
    };
    return b;
  }
};

std::string retry_note(const char* rms) {
  return std::string("left eye monocular fit triggered OpenCV's CALIB_CHECK_COND (the per-image extrinsics "
                     "ill-conditioning check); retrying without the check passed: monocular RMS ") +
         rms + " px";
}

EyeCalibration eye_with_rms(double rms) { return EyeCalibration{{400, 0, 320, 0, 400, 200, 0, 0, 1}, {}, rms}; }

// Three poses on a 3×2 board. Each pose is shifted 30 px in x from the one before, and the right
// eye sits 20 px to the left, so no two poses are duplicates.
SolveRequest three_poses() {
  SolveRequest request{{}, 3, 2, 25};
  for (int i = 0; i < 3; ++i) {
    PoseCorners pose{std::string(1, static_cast<char>('a' + i)), {}, {}, 640, 400};
    for (int k = 0; k < 6; ++k) {
      pose.left.push_back({10.0 * k + 30 * i, 5.0 * k});
      pose.right.push_back({10.0 * k + 30 * i - 20, 5.0 * k});
    }
    request.poses.push_back(pose);
  }
  return request;
}

// The first left eye call fails with CALIB_CHECK_COND and the retry returns the scripted RMS. A
// retry RMS of up to and including 2.0 px is accepted; anything above it, and NaN, is rejected.
// The RMS is printed with four decimals.
TEST(SolveRules, CheckCondRetryAcceptsUpToTwoPixels) {
  const struct {
    double retry_rms;
    bool accepted;
    const char* printed;
  } cases[] = {{2.0, true, "2.0000"}, {1.2, true, "1.2000"}, {2.0001, false, "2.0001"}, {std::nan(""), false, "nan"}};
  for (const auto& c : cases) {
    Script script;
    script.eye_answers = {std::unexpected(CalibError{SolveFailed{kCheckCondText}}), eye_with_rms(c.retry_rms)};
    std::vector<std::string> notes{"before"};
    const auto solved = solve_fisheye_stereo(three_poses(), notes, script.backend());
    // The retry must be made with the check turned off; if there were fewer than two calls, the
    // comparison of true with false fails.
    EXPECT_EQ(script.eye_check_flags.size() >= 2 ? script.eye_check_flags[1] : true, false);
    if (c.accepted) {
      ASSERT_TRUE(solved) << to_text(solved.error());
      // Only the retry note is added, after the note the caller already had.
      ASSERT_EQ(notes.size(), 2u);
      EXPECT_EQ(notes[1], retry_note(c.printed));
    } else {
      ASSERT_FALSE(solved);
      // A rejected retry leaves the caller's notes untouched.
      EXPECT_EQ(notes, std::vector<std::string>{"before"});
      const std::string divergent = c.printed;
      EXPECT_EQ(to_text(solved.error()),
                "Calibration solve did not converge: left eye monocular calibration is ill-conditioned: the corners "
                "of pose 3 (c) make the extrinsics system ill-conditioned; retrying without the check produced a "
                "divergent monocular RMS " + divergent + " px solution, which is not used as the result. Moving the "
                "chessboard closer or using a larger board (so each view's pitch is >= 20 px), or re-capturing this "
                "pose, will resolve it. OpenCV call failed: " + kCheckCondText);
    }
  }
}

TEST(SolveRules, CheckCondFailuresThatAreNotRetried) {
  {  // Another OpenCV error: the eye fails at once, naming no pose.
    Script script;
    script.eye_answers = {std::unexpected(CalibError{SolveFailed{"bad input (code: StsBadArg, -5)"}})};
    std::vector<std::string> notes;
    const auto solved = solve_fisheye_stereo(three_poses(), notes, script.backend());
    ASSERT_FALSE(solved);
    EXPECT_EQ(script.eye_calls, 1u);
    EXPECT_EQ(to_text(solved.error()),
              "Calibration solve did not converge: left eye monocular calibration failed (one of the poses). OpenCV "
              "call failed: bad input (code: StsBadArg, -5)");
  }
  {  // A batch with duplicate captures keeps the check.
    Script script;
    script.eye_answers = {std::unexpected(CalibError{SolveFailed{kCheckCondText}})};
    auto request = three_poses();
    // Pose 1 becomes a copy of pose 0, with one corner moved by 1 px, which still counts as the
    // same capture.
    request.poses[1].left = request.poses[0].left;
    request.poses[1].right = request.poses[0].right;
    request.poses[1].left[3].x += 1.0;  // within 1 px is still the same capture
    std::vector<std::string> notes;
    const auto solved = solve_fisheye_stereo(request, notes, script.backend());
    ASSERT_FALSE(solved);
    // With duplicate captures present the check is kept, so there is no second eye call.
    EXPECT_EQ(script.eye_calls, 1u);
    EXPECT_NE(to_text(solved.error())
                  .find("(c) make the extrinsics system ill-conditioned; this batch of poses contains duplicate "
                        "captures, so the check cannot be dropped. Moving"),
              std::string::npos)
        << to_text(solved.error());
  }
  {  // The retry fails too: its own error is reported.
    Script script;
    // This retry error names input array 7, which the solve reports as pose 8; there are only
    // three labels, so the message carries no label.
    const std::string retry_text = "CALIB_CHECK_COND - Ill-conditioned matrix for input array 7 (code: StsInternal, -3)";
    script.eye_answers = {std::unexpected(CalibError{SolveFailed{kCheckCondText}}),
                          std::unexpected(CalibError{SolveFailed{retry_text}})};
    std::vector<std::string> notes;
    const auto solved = solve_fisheye_stereo(three_poses(), notes, script.backend());
    ASSERT_FALSE(solved);
    EXPECT_EQ(to_text(solved.error()),
              "Calibration solve did not converge: left eye monocular calibration is ill-conditioned: the corners of "
              "pose 8 make the extrinsics system ill-conditioned; retried once with CALIB_CHECK_COND dropped as the "
              "vendor setup does, and it still failed. Moving the chessboard closer or using a larger board (so each "
              "view's pitch is >= 20 px), or re-capturing this pose, will resolve it. OpenCV call failed: " +
                  retry_text);
  }
}

TEST(SolveRules, DuplicateCapturesNeedBothEyesWithinOnePixel) {
  auto request = three_poses();
  EXPECT_FALSE(has_duplicate_captures(request.poses));
  request.poses[2].left = request.poses[0].left;
  request.poses[2].right = request.poses[0].right;
  EXPECT_TRUE(has_duplicate_captures(request.poses));
  request.poses[2].right[5].y += 1.5;
  EXPECT_FALSE(has_duplicate_captures(request.poses));
}

// |TZ| / |T| of T = (x, 0, 1) equal to 0.2 in double arithmetic.
std::array<double, 3> translation_at_ratio_limit() {
  // 1/sqrt(24 + 1) is 0.2 exactly in real numbers; the loop tries neighbouring doubles, moving up
  // to eight steps upward, until the computed ratio equals 0.2.
  double x = std::sqrt(24.0);
  for (int i = 0; i < 8; ++i) {
    for (double candidate : {x, std::nextafter(x, 0.0), std::nextafter(x, 10.0)})
      if (1.0 / std::sqrt(candidate * candidate + 1.0) == 0.2) return {-candidate, 0, 1};
    x = std::nextafter(x, 10.0);
  }
  // The zero vector means no candidate was found; the test detects this by TZ being 0.
  return {0, 0, 0};
}

// A refit runs when the rectified focal length is below 1 px or NaN, when the stereo RMS exceeds
// 1.5 times the monocular RMS, when |TZ|/|T| exceeds 0.2, or when there is no translation. Each
// limit value itself does not trigger it. For {-4.8, 0, 1}, |T| ≈ 4.903 and the ratio ≈ 0.204.
TEST(SolveRules, RefitRuleBoundaries) {
  const auto at_limit = translation_at_ratio_limit();
  ASSERT_NE(at_limit[2], 0) << "no double gives the ratio 0.2 exactly";
  const struct {
    const char* name;
    double focal;
    double stereo_rms;  // the eyes' RMS is 0.5 (so 1.5x is 0.75)
    std::array<double, 3> T;
    bool refit;
  } cases[] = {
      {"focal exactly 1 px", 1.0, 0.3, {-50, 0, 0}, false},
      {"focal below 1 px", 0.999, 0.3, {-50, 0, 0}, true},
      {"focal NaN", std::nan(""), 0.3, {-50, 0, 0}, true},
      {"stereo RMS exactly 1.5x mono", 400, 0.75, {-50, 0, 0}, false},
      {"stereo RMS above 1.5x mono", 400, 0.7500001, {-50, 0, 0}, true},
      {"|TZ|/|T| exactly 0.2", 400, 0.3, at_limit, false},
      {"|TZ|/|T| above 0.2", 400, 0.3, {-4.8, 0, 1}, true},
      {"no translation", 400, 0.3, {0, 0, 0}, true},
  };
  for (const auto& c : cases) {
    Script script;
    script.focal[0] = c.focal;
    script.stereo_rms[0] = c.stereo_rms;
    // The refit is better, so whenever it runs, its RMS shows up in the result.
    script.stereo_rms[1] = 0.1;  // a better refit, chosen whenever it runs
    script.T[0] = c.T;
    std::vector<std::string> notes;
    const auto solved = solve_fisheye_stereo(three_poses(), notes, script.backend());
    ASSERT_TRUE(solved) << c.name << ": " << to_text(solved.error());
    EXPECT_EQ(script.stereo_calls, c.refit ? 2 : 1) << c.name;
    EXPECT_EQ(solved->fit.stereo_rms, c.refit ? 0.1 : c.stereo_rms) << c.name;
  }
}

TEST(SolveRules, ChoiceBetweenTheFits) {
  {  // An equal RMS keeps a first fit whose focal length is good.
    Script script;
    // A zero translation forces the refit; the refit's RMS is a hair higher, so the first fit is
    // kept.
    script.T[0] = {0, 0, 0};  // forces the refit
    script.stereo_rms[0] = 0.25;
    script.stereo_rms[1] = 0.2500000001;
    std::vector<std::string> notes;
    auto solved = solve_fisheye_stereo(three_poses(), notes, script.backend());
    ASSERT_TRUE(solved);
    EXPECT_EQ(solved->fit.stereo_rms, 0.25);
  }
  {  // Both fits degenerate.
    Script script;
    // Both focal lengths are below 1 px, so neither fit can be used and the solve fails.
    script.focal[0] = 0.5;
    script.focal[1] = 0.7;
    script.stereo_rms[1] = 0.2;
    std::vector<std::string> notes{"kept"};
    const auto solved = solve_fisheye_stereo(three_poses(), notes, script.backend());
    ASSERT_FALSE(solved);
    EXPECT_EQ(to_text(solved.error()),
              "Calibration solve did not converge: rectification is still degenerate after refitting with k3/k4 "
              "pinned to 0 (focal length below 1 px): the target is too small in the frame and the fisheye model is "
              "unstable; move the chessboard closer or use a larger board");
    // A failed solve adds no notes.
    EXPECT_EQ(notes, std::vector<std::string>{"kept"});
  }
  {  // The refit fails after a first fit that retried an eye: the caller's notes stay as they were.
    Script script;
    script.focal[0] = 0.5;
    // The first fit needs a retry of the left eye (answers 1 and 2) and takes the right eye
    // (answer 3); the refit's first eye call then fails, and the retry note from the first fit is
    // not passed on to the caller.
    script.eye_answers = {std::unexpected(CalibError{SolveFailed{kCheckCondText}}), eye_with_rms(0.4), eye_with_rms(0.3),
                          std::unexpected(CalibError{SolveFailed{"refit broke (code: StsError, -2)"}})};
    std::vector<std::string> notes{"kept"};
    const auto solved = solve_fisheye_stereo(three_poses(), notes, script.backend());
    ASSERT_FALSE(solved);
    EXPECT_EQ(notes, std::vector<std::string>{"kept"});
  }
}

TEST(SolveRules, PictureSizesMustAgree) {
  auto request = three_poses();
  // A single pose of a different height is rejected before any eye call is made.
  request.poses[2].height = 401;
  std::vector<std::string> notes;
  Script script;
  const auto solved = solve_fisheye_stereo(request, notes, script.backend());
  ASSERT_FALSE(solved);
  EXPECT_EQ(to_text(solved.error()),
            "Calibration solve did not converge: image sizes differ between poses: fisheye intrinsics have only one "
            "image_size, so the solve is impossible");
  EXPECT_EQ(script.eye_calls, 0u);
}

// A pose index is read only after the CALIB_CHECK_COND marker, from the first "input array N" that
// follows, with any text in between. Non-digits give no index, and so does a number that overflows
// 64 bits, while the largest 64-bit value is still accepted.
TEST(SolveRules, CheckCondPoseIndex) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> index;
  } cases[] = {
      {"CALIB_CHECK_COND - Ill-conditioned matrix for input array 12", 12},
      {"x CALIB_CHECK_COND y input array 0 z", 0},
      {"input array 12 without the marker", std::nullopt},
      {"CALIB_CHECK_COND without the array", std::nullopt},
      {"CALIB_CHECK_COND input array x", std::nullopt},
      {"CALIB_CHECK_COND input array 18446744073709551615", 18446744073709551615ull},
      {"CALIB_CHECK_COND input array 18446744073709551616", std::nullopt},
      {"CALIB_CHECK_COND input array 3, input array 5", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_check_cond_pose_index(c.text), c.index) << c.text;
}

TEST(SolveRules, MonocularFailureNamesThePose) {
  const std::vector<std::string> labels{"a", "b", "c"};
  // Array index 2 becomes pose 3, labelled c.
  EXPECT_EQ(describe_monocular_failure("right eye", labels, "CALIB_CHECK_COND input array 2", std::nullopt),
            "right eye monocular calibration is ill-conditioned: the corners of pose 3 (c) make the extrinsics system "
            "ill-conditioned. Moving the chessboard closer or using a larger board (so each view's pitch is >= 20 px), "
            "or re-capturing this pose, will resolve it. OpenCV call failed: CALIB_CHECK_COND input array 2");
  // Without a recognisable pose index, the message says "one of the poses" and appends the given
  // note after "; ".
  EXPECT_EQ(describe_monocular_failure("left eye", labels, "other failure", std::string("a note")),
            "left eye monocular calibration failed (one of the poses); a note. OpenCV call failed: other failure");
}

// Points run row by row: x steps by the spacing along a row of 3, y steps once per row, and z is
// always 0.
TEST(SolveRules, ObjectPointsRowByRow) {
  const auto points = board_object_points(3, 2, 25);
  const std::vector<std::array<double, 3>> expected{{0, 0, 0}, {25, 0, 0}, {50, 0, 0}, {0, 25, 0}, {25, 25, 0}, {50, 25, 0}};
  ASSERT_EQ(points.size(), expected.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].x, expected[i][0]);
    EXPECT_EQ(points[i].y, expected[i][1]);
    EXPECT_EQ(points[i].z, expected[i][2]);
  }
}

TEST(SolveRules, AssembledSolutionCarriesTheBaseline) {
  StereoFit fit;
  // The baseline is the length of T: sqrt(9 + 16 + 144) = 13.
  fit.T = {-3, 4, 12};
  fit.stereo_rms = 0.2;
  const auto solution = assemble_stereo_solution(9, fit, Rectification{}, {"n"});
  EXPECT_EQ(solution.baseline_mm, 13.0);
  EXPECT_EQ(solution.valid_poses, 9u);
  EXPECT_EQ(solution.stereo_rms_px, 0.2);
  EXPECT_EQ(solution.notes, std::vector<std::string>{"n"});
}

}  // namespace
}  // namespace calib
