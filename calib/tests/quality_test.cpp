/*
 * Tests the quality gates P1..P7 that judge a stereo calibration report, the verdict and metric
 * texts derived from them, the chessboard pitch and epipolar residual measurements, and the JSON
 * report writer. Each case starts from a report that passes every gate and changes one or two
 * fields. `evaluated` then runs `build_quality_gates` and stores the gates and the overall level
 * back into the report. `gate_verdict_text` and `write_quality_report_json` only read those stored
 * results, so a report must go through `evaluated` before its text is checked.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "calib/quality.h"

namespace calib {
namespace {

// A report whose every gate passes; cases change one value.
QualityReport passing_report() {
  QualityReport r;
  // Twelve poses clears the P1 floor of 8 with room to spare.
  r.valid_poses = 12;
  r.left_rms_px = r.right_rms_px = r.stereo_rms_px = 0.2;
  r.epipolar_residual_px = EpipolarResidual{0.1, 0.3, 100};
  // Almost all of the translation lies along X: |TZ|/|T| is about 0.3/50 = 0.006, so P4 passes.
  r.translation_mm = {-50, 0.2, 0.3};
  // Element 0 is fx, as the "left fx zero" case shows; the two fx values differ by 3 px, about
  // 0.005 of 600, well inside the P5 limit of 0.03.
  r.left_camera_intrinsics = {600, 601, 640, 400};
  r.right_camera_intrinsics = {603, 604, 636, 403};
  // Deviation from the expected 50 mm is 0.001 mm, far inside the 2.5 mm tolerance; the P6 detail
  // text reports exactly this value.
  r.baseline_mm = 50.001;
  r.expect_baseline_mm = 50;
  r.baseline_tolerance_mm = 2.5;
  // Twice the P7 floor of 0.4.
  r.valid_roi_ratio = 0.8;
  return r;
}

// Takes the report by value and returns a copy with gates filled in; `captured` defaults to 12 so
// that captured and valid pose counts agree unless a test says otherwise.
QualityReport evaluated(QualityReport r, std::uint64_t captured = 12) {
  auto gates = build_quality_gates(r, captured);
  // The verdict and JSON functions read these stored fields rather than recomputing the gates.
  r.gates = gates.gates;
  r.gate_level = gates.overall;
  return r;
}

// Finds a gate by its code; when none matches it records a non-fatal failure naming the code and
// returns the first gate so the test can carry on.
const QualityGate& gate(const QualityReport& r, const char* code) {
  for (const auto& g : r.gates)
    if (g.code == code) return g;
  ADD_FAILURE() << code;
  return r.gates.front();
}

// Limits are inclusive: an RMS of exactly 0.5 passes while 0.5000001 fails, and 8 poses pass while
// 7 fail. A failing verdict names each gate, whether it failed or lacks a value, and its metric
// names joined by slashes.
TEST(QualityGates, Edges) {
  const auto passing = evaluated(passing_report());
  EXPECT_EQ(passing.gate_level, GateLevel::pass);
  EXPECT_EQ(gate_verdict_text(passing), "quality gates P1..P7 all passed");

  // Zero and NaN differ: fx = 0 leaves the focal ratio without a value (missing), while NaN yields
  // a value that fails. "no translation" also sets the baseline to exactly 50 so that only P4
  // reacts. In "tilted baseline", |T| = 50 and TZ/|T| = 0.6, so only the TZ metric of P4 fails.
  const struct {
    const char* name;
    void (*change)(QualityReport&);
    const char* verdict;
  } cases[] = {
      {"rms at the limit", [](QualityReport& r) { r.left_rms_px = r.right_rms_px = r.stereo_rms_px = 0.5; },
       "quality gates P1..P7 all passed"},
      {"rms above", [](QualityReport& r) { r.left_rms_px = r.right_rms_px = r.stereo_rms_px = 0.5000001; },
       "quality gates not all passed: P2 (fail: left_rms/right_rms/stereo_rms)"},
      {"7 poses", [](QualityReport& r) { r.valid_poses = 7; }, "quality gates not all passed: P1 (fail: valid_poses)"},
      {"8 poses", [](QualityReport& r) { r.valid_poses = 8; }, "quality gates P1..P7 all passed"},
      {"no translation", [](QualityReport& r) { r.translation_mm = {0, 0, 0}; r.baseline_mm = 50; },
       "quality gates not all passed: P4 (missing: TY_over_norm/TZ_over_norm)"},
      {"left fx zero", [](QualityReport& r) { r.left_camera_intrinsics[0] = 0; },
       "quality gates not all passed: P5 (missing: focal_ratio)"},
      {"right fx NaN", [](QualityReport& r) { r.right_camera_intrinsics[0] = std::nan(""); },
       "quality gates not all passed: P5 (fail: focal_ratio)"},
      {"no residual", [](QualityReport& r) { r.epipolar_residual_px.reset(); },
       "quality gates not all passed: P3 (missing: epipolar_mean)"},
      {"baseline NaN", [](QualityReport& r) { r.baseline_mm = std::nan(""); },
       "quality gates not all passed: P6 (fail: baseline)"},
      {"P2 fails and P7 missing",
       [](QualityReport& r) {
         // The RMS is well above 0.5, so P2 fails.
         r.left_rms_px = r.right_rms_px = r.stereo_rms_px = 0.7;
         // P7 now has no value; the verdict lists both gates in gate order, separated by "; ".
         r.valid_roi_ratio.reset();
       },
       "quality gates not all passed: P2 (fail: left_rms/right_rms/stereo_rms); P7 (missing: valid_roi_ratio)"},
      {"tilted baseline", [](QualityReport& r) { r.translation_mm = {-40, 0, 30}; },
       "quality gates not all passed: P4 (fail: TZ_over_norm)"},
  };
  // Every case starts from a fresh passing report, so changes never carry over from one case to
  // the next.
  for (const auto& c : cases) {
    auto r = passing_report();
    c.change(r);
    EXPECT_EQ(gate_verdict_text(evaluated(r)), c.verdict) << c.name;
  }
}

// With 14 captured and 12 valid poses, the P1 text reports both counts.
TEST(QualityGates, TextsOfTheMetrics) {
  auto r = passing_report();
  // A zero translation makes the P4 ratios impossible to compute, so P4 is missing and its first
  // metric has no value.
  r.translation_mm = {0, 0, 0};
  // With no epipolar residual, the P3 metric is null in JSON.
  r.epipolar_residual_px.reset();
  const auto report = evaluated(r, 14);
  EXPECT_EQ(gate(report, "P1").metrics[0].detail, "captured 14 poses, 12 of them entered the solve");
  EXPECT_EQ(gate(report, "P1").metrics[0].limit, ">= 8 pose");
  const auto& p4 = gate(report, "P4");
  EXPECT_EQ(p4.level, GateLevel::missing);
  EXPECT_FALSE(p4.metrics[0].value);
  // Millimetre values in details are printed with six decimals.
  EXPECT_EQ(p4.metrics[0].detail, "TY=0.000000 mm, |T|=0.000000 mm");
  EXPECT_EQ(p4.metrics[1].detail,
            "TZ=0.000000 mm; with side-by-side mounting the baseline should lie almost entirely along X");
  // Focal lengths are printed with ten decimals.
  EXPECT_EQ(gate(report, "P5").metrics[0].detail, "fx_left=600.0000000000 fx_right=603.0000000000");
  // The limit text is built from `expect_baseline_mm` and `baseline_tolerance_mm`.
  EXPECT_EQ(gate(report, "P6").metrics[0].limit, "50 ± 2.5 mm");
  EXPECT_EQ(gate(report, "P6").metrics[0].detail, "deviation 0.001000 mm");
  EXPECT_EQ(gate(report, "P7").metrics[0].limit, ">= 0.4");
  EXPECT_EQ(gate(report, "P5").metrics[0].limit, "<= 0.03");

  // In JSON: a metric without a unit has no unit key at all.
  const auto json = base::json::parse_strict(write_quality_report_json(report));
  ASSERT_TRUE(json);
  // Gates are written in order P1..P7, so index 2 is P3 and index 1 is P2.
  const auto& p3 = (*json)["gates"][2]["metrics"][0];
  EXPECT_TRUE(p3["value"].is_null());
  EXPECT_FALSE(p3.contains("unit"));
  // The unit string carries its own leading space.
  EXPECT_EQ((*json)["gates"][1]["metrics"][0]["unit"], " px");
  // The reset residual is written as null at the top level as well.
  EXPECT_TRUE((*json)["epipolar_residual_px"].is_null());
}

// Corners are split into runs of the given length, and the distance between neighbours within each
// run is measured. The five corners give runs (0,0)-(10,0)-(30,0) and (0,5)-(4,8), so the
// distances are 10, 20 and 5: median 10, min 5.
TEST(QualityMeasurements, PitchAndResidual) {
  std::vector<CapturedPose> poses{{"a", {{0, 0}, {10, 0}, {30, 0}, {0, 5}, {4, 8}}, {}}};
  // Runs of 3: (0,0)-(10,0)-(30,0) and (0,5)-(4,8): distances 10, 20, 5.
  const auto pitch = measure_chessboard_pitch(poses, 3);
  ASSERT_TRUE(pitch);
  EXPECT_EQ(pitch->median, 10);
  EXPECT_EQ(pitch->min, 5);
  // A run length of 1 gives no neighbouring pairs, so no pitch can be measured.
  EXPECT_FALSE(measure_chessboard_pitch(poses, 1));
  // Pose b adds the distance 2; sorted, the values are 2, 5, 10, 20, so the median is the mean of
  // 5 and 10.
  poses.push_back({"b", {{0, 0}, {0, 2}}, {}});  // 3 distances more: 10, 20, 5, 2 -> median 7.5
  EXPECT_EQ(measure_chessboard_pitch(poses, 3)->median, 7.5);

  StereoSolution s;
  // Identical eyes with zero distortion and identity rectification, so rectified points stay where
  // they are.
  s.left = s.right = {500, 500, 320, 200, 0, 0, 0, 0};
  s.R1 = s.R2 = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  s.P1 = s.P2 = {500, 0, 320, 0, 0, 500, 200, 0, 0, 0, 1, 0};
  // Different corner counts per eye: nothing to measure.
  EXPECT_FALSE(measure_epipolar_residual({{"x", {{1, 1}}, {{1, 1}, {2, 2}}}}, s));
  // The first pair has equal y (200 and 200) and the second differs by 4 (210 and 206), so two
  // residuals are counted with a maximum near 4.
  const auto residual = measure_epipolar_residual({{"x", {{320, 200}, {320, 210}}, {{300, 200}, {300, 206}}}}, s);
  ASSERT_TRUE(residual);
  EXPECT_EQ(residual->count, 2u);
  EXPECT_NEAR(residual->max, 4, 0.1);
}

// Checks the exact text layout at the start, the treatment of unset fields, and the full top-level
// key order of the written report.
TEST(QualityReportJson, KeyOrderAndNumbers) {
  auto r = passing_report();
  r.capture_path = "/runs/1/captures";
  r.calib_path = "/runs/1/calib";
  r.pattern_inner_corners = {9, 6};
  r.spacing_mm = 30;
  r.image_size = {1280, 800};
  r.valid_roi = ValidRoi{6, 8, 94, 44};
  r.chessboard_pitch_px = ChessboardPitch{30.5, 22};
  const auto text = write_quality_report_json(evaluated(r));
  // A whole-number spacing is written as 30.0; `target` and `input_mode`, which this test never
  // sets, come out as "chessboard" and "pairs".
  EXPECT_TRUE(text.starts_with("{\n  \"capture_path\": \"/runs/1/captures\",\n  \"calib_path\": \"/runs/1/calib\",\n"
                               "  \"pattern_inner_corners\": [\n    9,\n    6\n  ],\n  \"spacing_mm\": 30.0,\n"
                               "  \"target\": \"chessboard\",\n  \"input_mode\": \"pairs\",\n"))
      << text;
  EXPECT_NE(text.find("\"rejected_poses\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"translation_mm\": {\n    \"TX\": -50.0,\n    \"TY\": 0.2,\n    \"TZ\": 0.3,\n    \"norm\": "),
            std::string::npos);
  // An unset optional field is written as null rather than left out.
  EXPECT_NE(text.find("\"model_roi\": null,"), std::string::npos);
  // With every gate passing, both `gate_level` and `status` read "pass".
  EXPECT_TRUE(text.ends_with("\"gate_level\": \"pass\",\n  \"status\": \"pass\"\n}")) << text.substr(text.size() - 60);
  std::vector<std::string> keys;
  // The ordered parser keeps keys in the order they appear in the text, so the list below checks
  // the writer's order.
  const auto json = base::json::Ordered::parse(text);
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "capture_path", "calib_path", "pattern_inner_corners", "spacing_mm", "target", "input_mode",
                      "captured_poses", "image_size", "valid_poses", "rejected_poses", "left_rms_px", "right_rms_px",
                      "stereo_rms_px", "left_camera_intrinsics", "right_camera_intrinsics", "translation_mm",
                      "baseline_mm", "expect_baseline_mm", "baseline_tolerance_mm", "valid_roi", "model_roi",
                      "valid_roi_ratio", "epipolar_residual_px", "chessboard_pitch_px", "gates", "gate_level",
                      "status"}));
  // JSON has no NaN, so a NaN ratio must come out as null.
  r.valid_roi_ratio = std::nan("");
  EXPECT_NE(write_quality_report_json(evaluated(r)).find("\"valid_roi_ratio\": null"), std::string::npos);
}

}  // namespace
}  // namespace calib
