/*
 * Grades a solved stereo calibration. build_quality_report copies the request and solution values,
 * derives the ROI ratio and measures the epipolar residual and the chessboard pitch on the
 * captured corners. It then passes the filled report to build_quality_gates, which grades P1..P7.
 * Each metric is pass, missing or fail. A gate takes its worst metric and the report takes its
 * worst gate, which relies on the enum order pass < missing < fail. gate_verdict_text summarises
 * the gates that did not pass, and write_quality_report_json serialises everything in a fixed key
 * order.
 */
#include "calib/quality.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/json.h"

namespace calib {

namespace {

// Doubles so they compare directly with the converted values and print through shortest_number,
// for example ">= 8 pose" or "<= 0.5 px".
constexpr double kMinValidPoses = 8;
constexpr double kMaxRmsPx = 0.5;
constexpr double kMaxEpipolarPx = 0.5;
constexpr double kMaxOffAxisShare = 0.2;
constexpr double kMaxFocalRatio = 0.03;
constexpr double kMinValidRoiRatio = 0.4;

// On a tie, a is returned. The comparison depends on the enumerators being declared in order of
// severity.
GateLevel worse(GateLevel a, GateLevel b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

// The isfinite test is what makes -inf fail, since -inf <= 0.5 is true. NaN and +inf fail in
// either case.
GateLevel at_most(double value, double limit) {
  return std::isfinite(value) && value <= limit ? GateLevel::pass : GateLevel::fail;
}

// The gate starts at pass, so a gate with no metrics passes.
QualityGate gate(std::string code, std::vector<GateMetric> metrics) {
  QualityGate g{std::move(code), GateLevel::pass, std::move(metrics)};
  for (const auto& m : g.metrics) g.level = worse(g.level, m.level);
  return g;
}

double norm_of(const std::array<double, 3>& t) { return std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]); }

}  // namespace

const char* gate_level_text(GateLevel level) {
  switch (level) {
    case GateLevel::pass: return "pass";
    case GateLevel::missing: return "missing";
    case GateLevel::fail: return "fail";
  }
  return "fail";
}

// to_chars without a precision gives the shortest text that reads back exactly, so 0.03 prints as
// "0.03" and 8 prints as "8". 64 bytes holds any double.
std::string shortest_number(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::optional<EpipolarResidual> measure_epipolar_residual(const std::vector<CapturedPose>& poses,
                                                          const StereoSolution& solution) {
  double sum = 0, largest = 0;
  std::uint64_t count = 0;
  for (const auto& pose : poses) {
    // Corners pair up by index, so a pose with mismatched or empty lists contributes nothing.
    if (pose.left.size() != pose.right.size() || pose.left.empty()) continue;
    for (std::size_t i = 0; i < pose.left.size(); ++i) {
      // If either corner fails to map into its rectified image, the pair is dropped. count
      // therefore covers only pairs where both corners mapped and the difference is finite.
      const auto left = source_to_rectified_pixel(solution.left, solution.R1, solution.P1, pose.left[i].x, pose.left[i].y);
      if (!left) continue;
      const auto right =
          source_to_rectified_pixel(solution.right, solution.R2, solution.P2, pose.right[i].x, pose.right[i].y);
      if (!right) continue;
      // After rectification, matching points should share a row. Left y 100.2 and right y 99.9
      // give |d| = 0.3.
      const double d = left->y - right->y;
      if (!std::isfinite(d)) continue;
      sum += std::abs(d);
      largest = std::max(largest, std::abs(d));
      ++count;
    }
  }
  // With nothing measured, the result is nullopt rather than 0, so P3 reports missing instead of a
  // false pass.
  if (count == 0) return std::nullopt;
  return EpipolarResidual{sum / static_cast<double>(count), largest, count};
}

std::optional<ChessboardPitch> measure_chessboard_pitch(const std::vector<CapturedPose>& poses,
                                                        std::uint64_t corners_per_row) {
  if (corners_per_row < 2) return std::nullopt;
  std::vector<double> distances;
  for (const auto& pose : poses)
    for (std::size_t start = 0; start < pose.left.size(); start += corners_per_row) {
      const std::size_t end = std::min<std::size_t>(start + corners_per_row, pose.left.size());
      for (std::size_t i = start; i + 1 < end; ++i) {
        const double d = std::hypot(pose.left[i + 1].x - pose.left[i].x, pose.left[i + 1].y - pose.left[i].y);
        if (std::isfinite(d)) distances.push_back(d);
      }
    }
  if (distances.empty()) return std::nullopt;
  std::sort(distances.begin(), distances.end());
  const std::size_t n = distances.size();
  // For distances {10, 12, 14, 16}, the median is (12 + 14) / 2 = 13 and the minimum after sorting
  // is 10.
  const double median = n % 2 == 1 ? distances[n / 2] : (distances[n / 2 - 1] + distances[n / 2]) / 2;
  return ChessboardPitch{median, distances.front()};
}

GateResult build_quality_gates(const QualityReport& r, std::uint64_t captured_poses) {
  std::vector<QualityGate> gates;
  const double valid = static_cast<double>(r.valid_poses);
  // P1 is only ever pass or fail; captured_poses appears only in its detail text.
  gates.push_back(gate("P1", {{"valid_poses", valid, fmt::format(">= {} pose", shortest_number(kMinValidPoses)),
                               valid < kMinValidPoses ? GateLevel::fail : GateLevel::pass, std::nullopt,
                               fmt::format("captured {} poses, {} of them entered the solve", captured_poses,
                                           r.valid_poses)}}));

  const std::string rms_limit = fmt::format("<= {} px", shortest_number(kMaxRmsPx));
  std::vector<GateMetric> rms;
  // The three RMS metrics are graded separately against one limit. build_quality_report fills all
  // three from the stereo RMS, so they pass or fail together.
  for (const auto& [name, value] :
       {std::pair{"left_rms", r.left_rms_px}, std::pair{"right_rms", r.right_rms_px}, std::pair{"stereo_rms", r.stereo_rms_px}})
    rms.push_back({name, value, rms_limit, at_most(value, kMaxRmsPx), " px", std::nullopt});
  gates.push_back(gate("P2", std::move(rms)));

  {
    // The metric stays missing, with no value or unit, unless the residual was measured.
    GateMetric m{"epipolar_mean", std::nullopt, fmt::format("<= {} px", shortest_number(kMaxEpipolarPx)),
                 GateLevel::missing, std::nullopt,
                 "mean |dy| of corresponding points after rectification; directly reflects rectification quality"};
    if (r.epipolar_residual_px) {
      m.value = r.epipolar_residual_px->mean;
      m.level = at_most(*m.value, kMaxEpipolarPx);
      m.unit = " px";
    }
    gates.push_back(gate("P3", {m}));
  }

  {
    const double norm = norm_of(r.translation_mm);
    const std::string limit = fmt::format("<= {}", shortest_number(kMaxOffAxisShare));
    GateMetric ty{"TY_over_norm", std::nullopt, limit, GateLevel::missing, std::nullopt,
                  fmt::format("TY={:.6f} mm, |T|={:.6f} mm", r.translation_mm[1], norm)};
    GateMetric tz{"TZ_over_norm", std::nullopt, limit, GateLevel::missing, std::nullopt,
                  fmt::format("TZ={:.6f} mm; with side-by-side mounting the baseline should lie almost entirely along X",
                              r.translation_mm[2])};
    // Squaring rejects a zero norm, and also a NaN norm, because NaN > 0 is false. Either way both
    // metrics stay missing. For T = (-60, 1, 2), the norm is about 60.04, the TY share is about
    // 0.017 and the TZ share is about 0.033, so both pass.
    if (norm * norm > 0) {
      ty.value = std::abs(r.translation_mm[1]) / norm;
      ty.level = at_most(*ty.value, kMaxOffAxisShare);
      tz.value = std::abs(r.translation_mm[2]) / norm;
      tz.level = at_most(*tz.value, kMaxOffAxisShare);
    }
    gates.push_back(gate("P4", {ty, tz}));
  }

  {
    const double fx_left = r.left_camera_intrinsics[0], fx_right = r.right_camera_intrinsics[0];
    GateMetric m{"focal_ratio", std::nullopt, fmt::format("<= {}", shortest_number(kMaxFocalRatio)),
                 GateLevel::missing, std::nullopt, fmt::format("fx_left={:.10f} fx_right={:.10f}", fx_left, fx_right)};
    // The positive test guards the division. For fx 1000 and 1020 the ratio is 0.02 and passes;
    // for 1000 and 1040 it is 0.04 and fails.
    if (fx_left > 0) {
      m.value = std::abs(fx_left - fx_right) / fx_left;
      m.level = at_most(*m.value, kMaxFocalRatio);
    }
    gates.push_back(gate("P5", {m}));
  }

  {
    const double deviation = std::abs(r.baseline_mm - r.expect_baseline_mm);
    // P6 is never missing, and a non-finite deviation fails. With 60 ± 1 mm expected, 60.8 mm
    // gives a deviation of 0.8 and passes.
    const bool ok = std::isfinite(r.baseline_mm) && deviation <= r.baseline_tolerance_mm;
    gates.push_back(gate("P6", {{"baseline", r.baseline_mm,
                                 fmt::format("{} ± {} mm", shortest_number(r.expect_baseline_mm),
                                             shortest_number(r.baseline_tolerance_mm)),
                                 ok ? GateLevel::pass : GateLevel::fail, " mm",
                                 fmt::format("deviation {:.6f} mm", deviation)}}));
  }

  {
    GateMetric m{"valid_roi_ratio", std::nullopt, fmt::format(">= {}", shortest_number(kMinValidRoiRatio)),
                 GateLevel::missing, std::nullopt,
                 "common valid region ratio after rectification; too small means the distortion model is degenerate"};
    if (r.valid_roi_ratio) {
      m.value = *r.valid_roi_ratio;
      // The limit is inclusive: 0.4 passes and 0.39 fails.
      m.level = std::isfinite(*m.value) && *m.value >= kMinValidRoiRatio ? GateLevel::pass : GateLevel::fail;
    }
    gates.push_back(gate("P7", {m}));
  }

  GateResult result{std::move(gates), GateLevel::pass};
  for (const auto& g : result.gates) result.overall = worse(result.overall, g.level);
  return result;
}

QualityReport build_quality_report(const PackageRequest& request, const StereoSolution& solution,
                                   const std::optional<ValidRoi>& roi) {
  QualityReport r;
  r.capture_path = request.capture_dir.string();
  r.calib_path = request.calib_dir.string();
  r.pattern_inner_corners = {request.corners_per_row, request.rows};
  r.spacing_mm = request.config.spacing_mm;
  r.captured_poses = request.poses.size();
  r.image_size = {request.image_width, request.image_height};
  r.valid_poses = solution.valid_poses;
  // All three RMS fields come from the single stereo RMS value.
  r.left_rms_px = r.right_rms_px = r.stereo_rms_px = solution.stereo_rms_px;
  r.left_camera_intrinsics = {solution.left.fx, solution.left.fy, solution.left.cx, solution.left.cy};
  r.right_camera_intrinsics = {solution.right.fx, solution.right.fy, solution.right.cx, solution.right.cy};
  r.translation_mm = solution.T;
  r.baseline_mm = solution.baseline_mm;
  r.expect_baseline_mm = request.config.expect_baseline_mm;
  r.baseline_tolerance_mm = request.config.baseline_tolerance_mm;
  r.valid_roi = roi;
  // This is the ROI area over the source image area. A 640×480 ROI in a 1280×960 image gives 0.25,
  // which fails P7.
  if (roi)
    r.valid_roi_ratio = (static_cast<double>(roi->width) * roi->height) /
                        (static_cast<double>(request.image_width) * request.image_height);
  r.epipolar_residual_px = measure_epipolar_residual(request.poses, solution);
  r.chessboard_pitch_px = measure_chessboard_pitch(request.poses, request.corners_per_row);
  // Gates are built last because they read the measurements filled in just above.
  auto gates = build_quality_gates(r, r.captured_poses);
  r.gates = std::move(gates.gates);
  r.gate_level = gates.overall;
  return r;
}

std::string gate_verdict_text(const QualityReport& report) {
  // Otherwise each failing gate is listed with its failing metric names joined by "/", for example
  // "quality gates not all passed: P2 (fail: left_rms/right_rms/stereo_rms); P3 (missing:
  // epipolar_mean)".
  if (report.gate_level == GateLevel::pass) return "quality gates P1..P7 all passed";
  std::string entries;
  for (const auto& g : report.gates) {
    if (g.level == GateLevel::pass) continue;
    std::string names;
    for (const auto& m : g.metrics)
      if (m.level != GateLevel::pass) names += (names.empty() ? "" : "/") + m.name;
    entries += fmt::format("{}{} ({}: {})", entries.empty() ? "" : "; ", g.code, gate_level_text(g.level), names);
  }
  return "quality gates not all passed: " + entries;
}

namespace {

using Ordered = base::json::Ordered;

// A missing value becomes JSON null rather than an omitted key.
Ordered number_or_null(std::optional<double> value) { return value ? Ordered(*value) : Ordered(nullptr); }

}  // namespace

std::string write_quality_report_json(const QualityReport& r) {
  Ordered j = Ordered::object();
  j["capture_path"] = r.capture_path;
  j["calib_path"] = r.calib_path;
  j["pattern_inner_corners"] = {r.pattern_inner_corners[0], r.pattern_inner_corners[1]};
  j["spacing_mm"] = r.spacing_mm;
  j["target"] = "chessboard";
  j["input_mode"] = "pairs";
  j["captured_poses"] = r.captured_poses;
  j["image_size"] = {r.image_size[0], r.image_size[1]};
  j["valid_poses"] = r.valid_poses;
  j["rejected_poses"] = Ordered::array();
  j["left_rms_px"] = r.left_rms_px;
  j["right_rms_px"] = r.right_rms_px;
  j["stereo_rms_px"] = r.stereo_rms_px;
  j["left_camera_intrinsics"] = r.left_camera_intrinsics;
  j["right_camera_intrinsics"] = r.right_camera_intrinsics;
  Ordered t = Ordered::object();
  t["TX"] = r.translation_mm[0];
  t["TY"] = r.translation_mm[1];
  t["TZ"] = r.translation_mm[2];
  t["norm"] = norm_of(r.translation_mm);
  j["translation_mm"] = t;
  j["baseline_mm"] = r.baseline_mm;
  j["expect_baseline_mm"] = r.expect_baseline_mm;
  j["baseline_tolerance_mm"] = r.baseline_tolerance_mm;
  // The ROI is written as [x, y, width, height], or as null.
  j["valid_roi"] = r.valid_roi ? Ordered{r.valid_roi->x, r.valid_roi->y, r.valid_roi->width, r.valid_roi->height}
                               : Ordered(nullptr);
  j["model_roi"] = nullptr;
  j["valid_roi_ratio"] = number_or_null(r.valid_roi_ratio);
  if (r.epipolar_residual_px) {
    Ordered e = Ordered::object();
    e["mean"] = r.epipolar_residual_px->mean;
    e["max"] = r.epipolar_residual_px->max;
    j["epipolar_residual_px"] = e;
  } else {
    j["epipolar_residual_px"] = nullptr;
  }
  if (r.chessboard_pitch_px) {
    Ordered p = Ordered::object();
    p["median"] = r.chessboard_pitch_px->median;
    p["min"] = r.chessboard_pitch_px->min;
    j["chessboard_pitch_px"] = p;
  } else {
    j["chessboard_pitch_px"] = nullptr;
  }
  Ordered gates = Ordered::array();
  for (const auto& g : r.gates) {
    Ordered metrics = Ordered::array();
    for (const auto& m : g.metrics) {
      Ordered mj = Ordered::object();
      mj["name"] = m.name;
      mj["value"] = number_or_null(m.value);
      mj["limit"] = m.limit;
      mj["level"] = gate_level_text(m.level);
      // unit and detail are left out when unset, whereas value is always written, as null if
      // absent.
      if (m.unit) mj["unit"] = *m.unit;
      if (m.detail) mj["detail"] = *m.detail;
      metrics.push_back(mj);
    }
    Ordered gj = Ordered::object();
    gj["code"] = g.code;
    gj["level"] = gate_level_text(g.level);
    gj["metrics"] = metrics;
    gates.push_back(gj);
  }
  j["gates"] = gates;
  j["gate_level"] = gate_level_text(r.gate_level);
  // status repeats the gate_level text.
  j["status"] = gate_level_text(r.gate_level);
  return base::json::dump_pretty(j);
}

}  // namespace calib
