// The report's reference limits, verdicts, summary and JSON form.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "app/accuracy/report.h"
#include "app/accuracy/tests/synthetic_plane.h"

namespace accuracy {
namespace {

using base::json::Value;
using testing::capture_of;

// A 40×40 box of 1600 pixels centred on the principal point (320, 200) of kIntrinsics, so an
// untilted noiseless plane renders the same whole-millimetre depth across all of it.
constexpr RoiBox kReportRoi{300, 180, 40, 40};

using testing::number;

// Disparity is fx·B/Z = 600·50/1000 = 30 px, and one pixel of it spans 1000/30 = 33.33 mm. The
// quantization step is a sixteenth of that, 2.08 mm. Each millimetre limit pair is a pixel pair
// times 33.33: noise 0.15 and 0.3 px give 5 and 10 mm, and Z error 0.125 and 0.25 px give 4.17 and
// 8.33 mm.
TEST(AccuracyReport, ReferenceLimitsFollowTheStereoGeometry) {
  // fx = 600, B = 50, Z = 1000: one pixel of disparity is 33.3 mm there.
  const Value report = build_accuracy_report(capture_of({.distance_mm = 1000}, kReportRoi, 2, 50));
  const Value& ref = report.at("reference");
  ASSERT_TRUE(ref.is_object());
  EXPECT_NEAR(number(ref, "distanceMm"), 1000, 1e-9);
  EXPECT_NEAR(number(ref, "disparityPx"), 30, 1e-9);
  EXPECT_NEAR(number(ref, "mmPerPx"), 33.33, 0.005);
  EXPECT_NEAR(number(ref, "quantizationMm"), 2.08, 0.005);
  const auto limits = [&](const char* key) { return std::pair(ref.at(key)[0].get<double>(), ref.at(key)[1].get<double>()); };
  EXPECT_NEAR(limits("noiseLimitMm").first, 5.0, 1e-9);
  EXPECT_NEAR(limits("noiseLimitMm").second, 10.0, 1e-9);
  EXPECT_NEAR(limits("zErrorLimitMm").first, 4.17, 0.005);
  EXPECT_NEAR(limits("zErrorLimitMm").second, 8.33, 0.005);
  EXPECT_EQ(ref.at("systematicLimitPx"), Value::array({0.05, 0.1}));
  // A zero tolerance, because the baseline goes into the report unchanged.
  EXPECT_NEAR(number(report, "baselineMm"), 50, 0);
  // Two noiseless frames of an untilted plane at 1000 mm are identical and flat, so there is no
  // planarity error and no temporal spread, and both verdicts are good.
  EXPECT_EQ(report.at("verdicts").at("planarity"), "good");
  EXPECT_EQ(report.at("verdicts").at("noise"), "good");
}

TEST(AccuracyReport, FillVerdictAtItsEdges) {
  // 0.9 and 0.7 sit exactly on the good and fair edges, and 0.69 is just below fair. A capture
  // with only fill_ratios set is enough for the fill verdict.
  for (const auto& [ratio, verdict] : {std::pair{0.9, "good"}, {0.7, "fair"}, {0.69, "poor"}, {0.0, "poor"}}) {
    AccuracyCapture capture;
    capture.fill_ratios = {ratio};
    EXPECT_EQ(build_accuracy_report(capture).at("verdicts").at("fill"), verdict) << ratio;
  }
  // judge takes the good limit, then the fair limit, and both are inclusive: 1.0 at the first is
  // good, 2.0 at the second is fair, and NaN falls through to poor.
  EXPECT_EQ(judge(1.0, {1.0, 2.0}), "good");
  EXPECT_EQ(judge(2.0, {1.0, 2.0}), "fair");
  EXPECT_EQ(judge(std::nan(""), {1.0, 2.0}), "poor");
}

// Sorted, the values are 1, 2, 3, 4. The frame median takes index 4/2 = 2, the upper of the two
// middle values, so the results are 3 mm and 0.3 px rather than the means 2.5 and 0.25.
TEST(AccuracyReport, FrameMedianTakesTheUpperMiddleValue) {
  AccuracyCapture capture;
  capture.planarity_mm = {4, 1, 3, 2};
  capture.disparity_px = {0.4, 0.1, 0.3, 0.2};
  const Value report = build_accuracy_report(capture);
  EXPECT_EQ(number(report, "rmsErrorFrameMm"), 3);
  EXPECT_EQ(number(report, "subpixelRmsFramePx"), 0.3);
}

TEST(AccuracyReport, WithoutABaselineThereIsNoReference) {
  // capture_of's default baseline of 0 leaves baseline_valid false, so the pixel-based and
  // reference fields are null while the depth measures remain.
  AccuracyCapture capture = capture_of({.distance_mm = 1000, .sigma_mm = 1}, kReportRoi, 3);
  capture.current_distance_mm = 990;
  capture.current_distance_valid = true;
  const Value report = build_accuracy_report(capture);
  EXPECT_TRUE(report.at("reference").is_null());
  EXPECT_TRUE(report.at("temporalNoisePx").is_null());
  EXPECT_TRUE(report.at("baselineMm").is_null());
  EXPECT_TRUE(report.at("subpixelRmsPx").is_null());
  EXPECT_TRUE(report.at("subpixelRmsFramePx").is_null());
  for (const char* verdict : {"planarity", "framePlanarity", "zError", "noise", "subpixel"}) {
    EXPECT_TRUE(report.at("verdicts").at(verdict).is_null()) << verdict;
  }
  // Z error is plane depth minus the current distance, 1000 − 990 = 10 mm, and its percentage is
  // taken against the current distance: 10 / 990 ≈ 1.01 %.
  EXPECT_NEAR(number(report, "zErrorMm"), 10, 0.5);
  EXPECT_NEAR(number(report, "zErrorPct"), 10.0 / 9.9, 0.05);
  EXPECT_TRUE(report.at("summary").get<std::string>().ends_with("; no baseline, so no reference values"));
}

TEST(AccuracyReport, OneFrameHasNoDriftSpreadOrNoise) {
  // One frame leaves nothing to compare across frames, so drift, fill spread and temporal noise
  // are 0 and the noise verdict is withheld. The baseline of 50 still yields a planarity verdict.
  const Value report = build_accuracy_report(capture_of({.distance_mm = 1200, .sigma_mm = 3}, kReportRoi, 1, 50));
  EXPECT_EQ(number(report, "driftMm"), 0);
  EXPECT_EQ(number(report, "fillRatioSpread"), 0);
  EXPECT_EQ(number(report, "temporalNoiseMm"), 0);
  EXPECT_EQ(number(report, "temporalNoiseMedianMm"), 0);
  EXPECT_TRUE(report.at("verdicts").at("noise").is_null());
  EXPECT_FALSE(report.at("verdicts").at("planarity").is_null());
}

TEST(AccuracyReport, SummaryLine) {
  struct Case {
    double current_mm;
    double baseline_mm;
    std::string summary;
  };
  const Case cases[] = {
      {0, 0,
       "2 frames / 0.1s, fill rate 100.0%, plane depth 1000.0 mm, planarity RMS 0.00 mm (single frame 0.00 mm), "
       "temporal noise 0.00 mm; no baseline, so no reference values"},
      {1012.5, 50,
       "2 frames / 0.1s, fill rate 100.0%, plane depth 1000.0 mm, planarity RMS 0.00 mm (single frame 0.00 mm), "
       "temporal noise 0.00 mm, Z error -12.50 mm (-1.23%); reference: 1 px disparity \u2248 33.3 mm, quantization "
       "step 2.1 mm"},
      {987.5, 0,
       "2 frames / 0.1s, fill rate 100.0%, plane depth 1000.0 mm, planarity RMS 0.00 mm (single frame 0.00 mm), "
       "temporal noise 0.00 mm, Z error +12.50 mm (+1.27%); no baseline, so no reference values"},
  };
  for (const Case& c : cases) {
    // Two frames at 30 fps give 2/30 ≈ 0.067 s, which prints as 0.1s.
    AccuracyCapture capture = capture_of({.distance_mm = 1000}, kReportRoi, 2, c.baseline_mm);
    capture.current_distance_mm = c.current_mm;
    // A current distance of 0 is marked invalid, which drops the Z error clause from the summary.
    // Otherwise the sign follows plane minus current: 1000 − 1012.5 = −12.50 mm and −12.5 / 1012.5
    // = −1.23 %, while 12.5 / 987.5 = +1.27 %.
    capture.current_distance_valid = c.current_mm > 0;
    EXPECT_EQ(build_accuracy_report(capture).at("summary").get<std::string>(), c.summary);
  }
  // No plane: an em dash for the depth.
  AccuracyCapture empty;
  // A default capture has no frames and no plane, so the depth prints as an em dash and every
  // other figure as zero.
  EXPECT_EQ(build_accuracy_report(empty).at("summary").get<std::string>(),
            "0 frames / 0.0s, fill rate 0.0%, plane depth \u2014, planarity RMS 0.00 mm (single frame 0.00 mm), "
            "temporal noise 0.00 mm; no baseline, so no reference values");
}

// Keys sorted at every level; a NaN duration and an infinite disparity null.
TEST(AccuracyReport, JsonForm) {
  AccuracyCapture capture;
  capture.roi = {1, 2, 2, 2};
  capture.intrinsics = {600, 600, 1.5, 2.5};
  capture.baseline_mm = 50;
  capture.baseline_valid = true;
  capture.frames_captured = 3;
  capture.frames_used = 2;
  // The NaN duration becomes a null durationS and an fps of 0.0, and prints as nans in the
  // summary.
  capture.duration_s = std::numeric_limits<double>::quiet_NaN();
  // Four pixels, each seen twice with a sum of 2000, give a mean depth of 1000 mm everywhere. The
  // per-frame fill ratios 1 and 0.5 have a mean of 0.75, which is the validRatio, the fill rate
  // and a fair verdict, and they differ by a spread of 0.5.
  capture.pixels = {{2, 2000, 2e6}, {2, 2000, 2e6}, {2, 2000, 2e6}, {2, 2000, 2e6}};
  capture.fill_ratios = {1, 0.5};
  capture.mean_depths_mm = {1000, 1000};
  capture.planarity_mm = {0, 0};
  capture.current_distance_mm = 1000;
  capture.current_distance_valid = true;
  std::string json = base::json::dump_compact(build_accuracy_report(capture));
  EXPECT_EQ(json,
            R"({"baselineMm":50.0,"driftMm":0.0,"durationS":null,"fillRatioSpread":0.5,"fps":0.0,"framesCaptured":3,)"
            R"("framesUsed":2,"intrinsics":{"cx":1.5,"cy":2.5,"fx":600.0,"fy":600.0},"meanZMm":1000.0,)"
            R"("outlierRatio":0.0,"pixelCount":4,"planeDepthMm":1000.0,"reference":{"disparityPx":30.0,)"
            R"("distanceMm":1000.0,"framePlanarityLimitMm":[5.0,10.0],"mmPerPx":33.333333333333336,)"
            R"("noiseExpectedMm":[3.333333333333334,6.666666666666668],"noiseLimitMm":[5.0,10.0],)"
            R"("noiseLimitPx":[0.15,0.3],"quantizationMm":2.0833333333333335,"systematicLimitPx":[0.05,0.1],)"
            R"("systematicPlanarityLimitMm":[1.666666666666667,3.333333333333334],)"
            R"("zErrorLimitMm":[4.166666666666667,8.333333333333334],"zErrorLimitPx":[0.125,0.25]},)"
            R"("rmsErrorFrameMm":0.0,"rmsErrorMm":0.0,"roi":{"height":2,"left":1,"top":2,"width":2},)"
            R"("spatialStdMm":0.0,"subpixelRmsFramePx":null,"subpixelRmsPx":0.0,)"
            R"("summary":"2 frames / nans, fill rate 75.0%, plane depth 1000.0 mm, planarity RMS 0.00 mm )"
            R"((single frame 0.00 mm), temporal noise 0.00 mm, Z error +0.00 mm (+0.00%); reference: 1 px )"
            R"(disparity ≈ 33.3 mm, quantization step 2.1 mm","temporalNoiseMedianMm":0.0,"temporalNoiseMm":0.0,)"
            R"("temporalNoisePx":0.0,"tiltDeg":0.0,"validRatio":0.75,"verdicts":{"fill":"fair",)"
            R"("framePlanarity":"good","noise":"good","planarity":"good","subpixel":"good","zError":"good"},)"
            R"("zErrorMm":0.0,"zErrorPct":0.0})");

  // An infinite baseline makes every limit infinite or zero: the infinite
  // ones are null, inside the pairs too.
  capture.baseline_mm = std::numeric_limits<double>::min() / 1e6;
  // A positive subnormal baseline gives a disparity near 1e-314 px, so mm per pixel overflows to
  // infinity. The millimetre limits therefore turn null, while the pixel limits keep their values.
  const Value report = build_accuracy_report(capture);
  EXPECT_TRUE(report.at("reference").at("mmPerPx").is_null());
  EXPECT_EQ(report.at("reference").at("noiseLimitMm"), Value::array({nullptr, nullptr}));
  EXPECT_EQ(report.at("reference").at("noiseLimitPx"), Value::array({0.15, 0.3}));
  EXPECT_TRUE(report.at("temporalNoisePx").is_null() || report.at("temporalNoisePx") == 0.0);
}

}  // namespace
}  // namespace accuracy
