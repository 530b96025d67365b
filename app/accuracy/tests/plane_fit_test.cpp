// The plane statistics on synthetic ground truth: planes rendered into ROI
// frames from known intrinsics, then the report's figures compared with the
// scene's own numbers and with an independent least-squares solve.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "app/accuracy/plane_fit.h"
#include "app/accuracy/report.h"
#include "app/accuracy/tests/synthetic_plane.h"

namespace accuracy {
namespace {

using testing::capture_of;
using testing::SyntheticPlane;

// A 200 × 150 box of 30000 pixels whose centres run from u 220.5 to 419.5 and v 125.5 to 274.5, so
// it is centred on (320, 200), where the independent-solve test reads the plane's depth.
constexpr RoiBox kRoi{220, 125, 200, 150};

using testing::aggregate_points;
using testing::number;

// Per-case tolerances for the report's figures against the rendered scene; a negative
// noise_tolerance asks for a temporal noise of exactly 0 rather than a band around sigma.
struct Expected {
  double depth_tolerance_mm;
  double tilt_tolerance_deg;
  double outlier_low, outlier_high;
  double noise_tolerance;  // relative to sigma; negative: the noise must be 0
  double max_planarity_mm;
};

struct PlaneCase {
  std::string name;
  SyntheticPlane plane;
  int frames;
  Expected expected;
};

// Each case renders its frames, builds the report once, and checks depth, tilt, planarity,
// temporal noise and outlier ratio against the scene's own parameters.
TEST(PlaneStatistics, RecoverTheRenderedPlane) {
  const std::vector<PlaneCase> cases{
      {"perpendicular at 1000 mm, no noise", {.distance_mm = 1000}, 3, {1e-9, 1e-9, 0, 0, -1, 1e-9}},
      {"tilted 25 degrees at 1500 mm, sigma 2 mm, 1% outliers",
       {.distance_mm = 1500, .tilt_deg = 25, .sigma_mm = 2, .outlier_share = 0.01},
       30,
       {1.0, 0.1, 0, 0, 0.05, 3.0}},
  };
  for (const PlaneCase& c : cases) {
    SCOPED_TRACE(c.name);
    const AccuracyCapture capture = capture_of(c.plane, kRoi, c.frames);
    const base::json::Value report = build_accuracy_report(capture);
    EXPECT_NEAR(number(report, "planeDepthMm"), c.plane.distance_mm, c.expected.depth_tolerance_mm);
    EXPECT_NEAR(number(report, "tiltDeg"), c.plane.tilt_deg, c.expected.tilt_tolerance_deg);
    EXPECT_LE(number(report, "rmsErrorMm"), c.expected.max_planarity_mm);
    if (c.expected.noise_tolerance < 0) {
      EXPECT_EQ(number(report, "temporalNoiseMm"), 0);
    } else {
      // The band scales with sigma: 0.05 × 2 mm allows 1.9 to 2.1 mm for the tilted case.
      EXPECT_NEAR(number(report, "temporalNoiseMm"), c.plane.sigma_mm, c.expected.noise_tolerance * c.plane.sigma_mm);
    }
    // The report may flag every rendered outlier plus up to half a percent more: with 1% of 30000
    // pixels that is about 300, and up to 150 more.
    if (c.plane.outlier_share > 0) {
      testing::PlaneRenderer renderer(c.plane, kRoi);
      const double share = static_cast<double>(renderer.outliers()) / static_cast<double>(kRoi.pixel_count());
      EXPECT_GE(number(report, "outlierRatio"), share);
      EXPECT_LE(number(report, "outlierRatio"), share + 0.005);
    } else {
      EXPECT_EQ(number(report, "outlierRatio"), 0);
    }
  }
}

// At 1000 mm with no tilt every inverse depth is 1/1000, so the fit must give a = b = 0 and c =
// 0.001, and both RMS figures are rounding alone.
TEST(PlaneStatistics, PerpendicularPlaneHasExactCoefficients) {
  const AccuracyCapture capture = capture_of({.distance_mm = 1000}, kRoi, 2);
  const PlaneFit fit = fit_plane_robust(aggregate_points(capture), 3, 3.0);
  ASSERT_TRUE(fit.present);
  EXPECT_NEAR(fit.a, 0, 1e-15);
  EXPECT_NEAR(fit.b, 0, 1e-15);
  EXPECT_NEAR(fit.c, 0.001, 1e-15);
  // A baseline of 50 mm with the valid flag set is what makes disparity_valid true here.
  const ResidualStats stats = plane_residual_stats(fit, aggregate_points(capture), fit.inliers, 50,
                                                   testing::kIntrinsics, true);
  EXPECT_NEAR(stats.planarity_rms_mm, 0, 1e-9);
  EXPECT_NEAR(stats.disparity_rms_px, 0, 1e-9);
  EXPECT_TRUE(stats.disparity_valid);
}

// The returned plane is the plain least-squares plane of the returned
// inliers: solved here again, through OpenCV's SVD.
TEST(PlaneStatistics, AggregatePlaneAgreesWithAnIndependentSolve) {
  const AccuracyCapture capture =
      capture_of({.distance_mm = 1500, .tilt_deg = 25, .sigma_mm = 2, .outlier_share = 0.01}, kRoi, 30);
  const std::vector<Point> points = aggregate_points(capture);
  const PlaneFit fit = fit_plane_robust(points, 3, 3.0);
  ASSERT_TRUE(fit.present);
  // Rows (u, v, 1) against 1/z, over the fit's inliers only, form the same least-squares problem
  // the fit solves, here through SVD.
  cv::Mat design(0, 3, CV_64F), inverse(0, 1, CV_64F);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!fit.inliers[i]) continue;
    design.push_back(cv::Mat(cv::Matx13d(points[i].u, points[i].v, 1.0)));
    inverse.push_back(1.0 / points[i].z);
  }
  cv::Mat solution;
  ASSERT_TRUE(cv::solve(design, inverse, solution, cv::DECOMP_SVD));
  EXPECT_NEAR(fit.a, solution.at<double>(0), 1e-12);
  EXPECT_NEAR(fit.b, solution.at<double>(1), 1e-12);
  EXPECT_NEAR(fit.c, solution.at<double>(2), 1e-9 * std::abs(fit.c));
  // The solved plane's inverse depth at (320, 200); the report's plane depth must be its
  // reciprocal.
  const double axis = solution.at<double>(0) * 320 + solution.at<double>(1) * 200 + solution.at<double>(2);
  EXPECT_NEAR(number(build_accuracy_report(capture), "planeDepthMm"), 1.0 / axis, 1e-6);
}

TEST(PlaneStatistics, OneOutlierRaisesTheOutlierRatioByOneOverTheCount) {
  for (double tilt : {0.0, 25.0}) {
    SCOPED_TRACE(tilt);
    // With one frame each pixel has count 1, so its sum is its depth and its mean can be set
    // directly.
    AccuracyCapture capture = capture_of({.distance_mm = 1500, .tilt_deg = tilt}, kRoi, 1);
    EXPECT_EQ(number(build_accuracy_report(capture), "outlierRatio"), 0);
    PixelSums& far = capture.pixels[kRoi.pixel_count() / 2 + 17];
    far.sum = 4000;  // one pixel far behind the target
    // Setting sum_squares to 4000² keeps that pixel's variance at 0, so only its depth changes:
    // 4000 mm among pixels at 1500 mm, giving a ratio of 1/30000.
    far.sum_squares = 4000.0 * 4000;
    const double ratio = number(build_accuracy_report(capture), "outlierRatio");
    EXPECT_NEAR(ratio, 1.0 / static_cast<double>(kRoi.pixel_count()), 1e-15);
  }
}

TEST(PlaneStatistics, FewerThanFourPointsGiveNoPlane) {
  const std::vector<Point> three{{0.5, 0.5, 1000}, {1.5, 0.5, 1000}, {0.5, 1.5, 1010}};
  // Three points are under the four the fit needs, so no plane is returned, yet the mask still
  // covers every point.
  const PlaneFit fit = fit_plane_robust(three, 3, 3.0);
  EXPECT_FALSE(fit.present);
  EXPECT_EQ(fit.inliers, (std::vector<std::uint8_t>{1, 1, 1}));

  AccuracyCapture capture;
  capture.roi = {10, 20, 3, 1};
  capture.intrinsics = testing::kIntrinsics;
  capture.pixels = {{1, 1000, 1e6}, {1, 1010, 1010.0 * 1010}, {1, 1030, 1030.0 * 1030}};
  capture.fill_ratios = {1};
  const base::json::Value report = build_accuracy_report(capture);
  EXPECT_TRUE(report.at("planeDepthMm").is_null());
  EXPECT_EQ(number(report, "rmsErrorMm"), 0);
  EXPECT_EQ(number(report, "tiltDeg"), 0);
  EXPECT_EQ(number(report, "outlierRatio"), 0);
  // (1000 + 1010 + 1030) / 3: with no plane, every pixel enters the mean depth.
  EXPECT_NEAR(number(report, "meanZMm"), 3040.0 / 3, 1e-9);  // every point counts as inlier
}

TEST(PlaneStatistics, HolesAreNoMeasurement) {
  const SyntheticPlane holed{.distance_mm = 1000, .holes = true};
  const AccuracyCapture capture = capture_of(holed, kRoi, 4);
  // Two 4 × 4 blocks in the top corners, matching the row and column test below; fill is 1 −
  // 32/30000.
  const double holes = 2 * 16;
  const double fill = 1 - holes / static_cast<double>(kRoi.pixel_count());
  for (std::size_t k = 0; k < capture.pixels.size(); ++k) {
    const std::uint64_t row = k / kRoi.width, column = k % kRoi.width;
    const bool hole = row < 4 && (column < 4 || column + 4 >= kRoi.width);
    // Hole pixels are never counted; every other pixel is counted once per frame, four times in
    // all.
    ASSERT_EQ(capture.pixels[k].count, hole ? 0u : 4u) << k;
  }
  const base::json::Value report = build_accuracy_report(capture);
  EXPECT_DOUBLE_EQ(number(report, "validRatio"), fill);
  EXPECT_DOUBLE_EQ(number(report, "meanZMm"), 1000);
  EXPECT_DOUBLE_EQ(number(report, "driftMm"), 0);
  EXPECT_EQ(number(report, "temporalNoiseMm"), 0);
  EXPECT_EQ(number(report, "outlierRatio"), 0);
}

TEST(PlaneStatistics, MedianTakesTheUpperMiddleAndRangeIgnoresNaN) {
  std::vector<double> even{4, 1, 3, 2};
  // Four values sorted as {1, 2, 3, 4} put index 2 in the middle, so the upper of the two middles,
  // 3, is returned.
  EXPECT_EQ(median_in_place(even), 3);
  std::vector<double> odd{5, 1, 3};
  EXPECT_EQ(median_in_place(odd), 3);
  std::vector<double> none;
  EXPECT_EQ(median_in_place(none), 0);
  const double nan = std::nan(""), inf = INFINITY;
  EXPECT_EQ(value_range(std::vector<double>{3, nan, 1, 7}), 6);
  EXPECT_EQ(value_range(std::vector<double>{}), 0);
  // A list holding only NaN has no range and reads 0, as does a range that reaches an infinity.
  EXPECT_EQ(value_range(std::vector<double>{nan}), 0);
  EXPECT_EQ(value_range(std::vector<double>{1, inf}), 0);
}

}  // namespace
}  // namespace accuracy
