/*
 * Turns a finished capture into the JSON accuracy report. Per-pixel depth sums become one
 * mean-depth point per pixel that had samples, plus a temporal standard deviation for each pixel
 * with two or more. A robust inverse-depth plane fitted to those points gives the inliers,
 * planarity, tilt and the depth on the optical axis. With a baseline, the depth step of one pixel
 * of disparity at that distance scales every limit. The verdicts and the summary line are then
 * judged against those limits.
 */
#include "app/accuracy/report.h"

#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace accuracy {
namespace {

using base::json::Value;

// Non-finite values become JSON null, so NaN and infinity never reach the output.
Value number(double x) { return std::isfinite(x) ? Value(x) : Value(nullptr); }
Value number(const std::optional<double>& x) { return x ? number(*x) : Value(nullptr); }

// The millimetre limits as [lower × m, upper × m]; with m = 20, the pair 0.1, 0.2 gives [2, 4].
Value pair(double m, double lower, double upper) { return Value::array({number(lower * m), number(upper * m)}); }

// Zero for an empty span, so an empty list reads as 0 rather than NaN.
double mean(std::span<const double> values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double x : values) sum += x;
  return sum / static_cast<double>(values.size());
}

// Takes its argument by value, so median_in_place works on a copy and leaves the capture's vectors
// as they are.
double median_of(std::vector<double> values) { return median_in_place(values); }

struct Aggregate {
  std::vector<Point> points;
  std::vector<double> temporal_sd;  // pixels with at least two samples
};

// A zero-width ROI yields no points; pixels never sampled are skipped, so points and temporal_sd
// are not index-aligned.
Aggregate aggregate(const AccuracyCapture& capture) {
  Aggregate out;
  if (capture.roi.width == 0) return out;
  for (std::uint64_t k = 0; k < capture.pixels.size(); ++k) {
    const PixelSums& sums = capture.pixels[k];
    if (sums.count == 0) continue;
    const double c = sums.count, mean_z = sums.sum / c;
    Point point = pixel_center(capture.roi, k);
    point.z = mean_z;
    out.points.push_back(point);
    if (sums.count >= 2) {
      // The sample standard deviation from the running sums: for depths 1000 and 1002, the sum is
      // 2002 and the sum of squares 2004004, so (2004004 − 2 × 1001²) / 1 = 2 and the SD is about
      // 1.41. The max with 0 keeps rounding from producing a negative value.
      out.temporal_sd.push_back(std::sqrt(std::max(0.0, (sums.sum_squares - c * mean_z * mean_z) / (c - 1))));
    }
  }
  return out;
}

// The limits at the reference distance, all scaled from mmPerPx: the depth
// step of one pixel of disparity there.
struct Reference {
  // mm_per_px is z² / (fx × baseline): with z = 1000, fx = 1000 and a 50 mm baseline, it is 20 mm,
  // and the disparity is 50 px.
  double distance_mm = 0, mm_per_px = 0;
};

Value reference_json(const Reference& ref, double fx, double baseline) {
  const double m = ref.mm_per_px;
  Value out = Value::object();
  out["distanceMm"] = number(ref.distance_mm);
  out["disparityPx"] = number((fx * baseline) / ref.distance_mm);
  out["mmPerPx"] = number(m);
  // One sixteenth of a pixel of disparity: 1.25 mm at 20 mm per px.
  out["quantizationMm"] = number(0.0625 * m);
  out["noiseExpectedMm"] = pair(m, 0.1, 0.2);
  out["noiseLimitMm"] = pair(m, 0.15, 0.3);
  out["framePlanarityLimitMm"] = pair(m, 0.15, 0.3);
  out["systematicPlanarityLimitMm"] = pair(m, 0.05, 0.1);
  out["zErrorLimitMm"] = pair(m, 0.125, 0.25);
  out["noiseLimitPx"] = pair(1, 0.15, 0.3);
  out["systematicLimitPx"] = pair(1, 0.05, 0.1);
  out["zErrorLimitPx"] = pair(1, 0.125, 0.25);
  return out;
}

}  // namespace

std::string judge(double value, std::pair<double, double> limits) {
  // NaN fails both comparisons and so is judged poor.
  if (value <= limits.first) return "good";
  if (value <= limits.second) return "fair";
  return "poor";
}

Value build_accuracy_report(const AccuracyCapture& capture) {
  const Intrinsics& k = capture.intrinsics;
  Aggregate agg = aggregate(capture);
  const bool noise_measured = !agg.temporal_sd.empty();
  const double temporal_noise = mean(agg.temporal_sd);
  const double temporal_noise_median = median_of(agg.temporal_sd);

  // Three passes, rejecting residuals beyond 3 robust standard deviations.
  const PlaneFit plane = fit_plane_robust(agg.points, 3, 3.0);
  double inlier_count = 0, inlier_sum = 0;
  for (std::size_t i = 0; i < agg.points.size(); ++i) {
    // The inlier flags run in point order, one per aggregated point.
    if (!plane.inliers[i]) continue;
    inlier_count += 1;
    inlier_sum += agg.points[i].z;
  }
  const double outlier_ratio = agg.points.empty() ? 0.0 : 1.0 - inlier_count / static_cast<double>(agg.points.size());
  const double mean_z = inlier_count > 0 ? inlier_sum / inlier_count : 0.0;
  double spread_sq = 0;
  for (std::size_t i = 0; i < agg.points.size(); ++i) {
    if (plane.inliers[i]) spread_sq += (agg.points[i].z - mean_z) * (agg.points[i].z - mean_z);
  }
  // The spread of inlier depths about their mean, not about the plane, so a tilted target raises
  // it.
  const double spatial_sd = inlier_count > 0 ? std::sqrt(spread_sq / inlier_count) : 0.0;

  double rms_error = 0, tilt_deg = 0;
  std::optional<double> subpixel_rms, plane_depth;
  if (plane.present) {
    const ResidualStats stats =
        plane_residual_stats(plane, agg.points, plane.inliers, capture.baseline_mm, k, capture.baseline_valid);
    rms_error = stats.planarity_rms_mm;
    if (stats.disparity_valid) subpixel_rms = stats.disparity_rms_px;
    // The inverse depth at the principal point (u = cx, v = cy), that is, on the optical axis.
    const double axis = (plane.b * k.cy + plane.a * k.cx) + plane.c;
    // The plane's normal in camera space is (fx·a, fy·b, axis); this is its angle to the optical
    // axis, converted to degrees.
    tilt_deg = std::atan2(std::hypot(k.fx * plane.a, k.fy * plane.b), std::abs(axis)) * 57.29577951308232;
    // A non-positive inverse depth on the axis gives no plane depth.
    if (axis > 0) plane_depth = 1.0 / axis;
  }

  const double rms_frame = median_of(capture.planarity_mm);
  const Value subpixel_frame =
      capture.disparity_px.empty() ? Value(nullptr) : number(median_of(capture.disparity_px));
  const double valid_ratio = mean(capture.fill_ratios);
  const double fps = capture.duration_s > 0 ? static_cast<double>(capture.frames_used) / capture.duration_s : 0.0;

  // The plane's depth on the axis if there is one, else the mean inlier depth.
  const double z_ref = plane_depth.value_or(mean_z);
  const bool has_depth = !agg.points.empty() || plane_depth.has_value();
  const double baseline = capture.baseline_mm;
  std::optional<Reference> reference;
  // The reference needs a valid, positive baseline, a positive depth and a positive fx; without
  // it, every millimetre verdict stays null.
  if (capture.baseline_valid && has_depth && z_ref > 0 && baseline > 0 && k.fx > 0) {
    reference = Reference{z_ref, (z_ref * z_ref) / (k.fx * baseline)};
  }
  std::optional<double> z_error, z_error_pct;
  if (capture.current_distance_valid && has_depth) {
    // Positive when the measured depth is farther: 1005 against 1000 gives +5 mm, or +0.5%.
    z_error = z_ref - capture.current_distance_mm;
    z_error_pct = *z_error / capture.current_distance_mm * 100;
  }

  Value verdicts = Value::object();
  // The fill verdict uses fixed ratios and needs no reference.
  verdicts["fill"] = valid_ratio >= 0.9 ? "good" : valid_ratio >= 0.7 ? "fair" : "poor";
  verdicts["planarity"] = nullptr;
  verdicts["framePlanarity"] = nullptr;
  verdicts["zError"] = nullptr;
  verdicts["noise"] = nullptr;
  // Judged in pixels of disparity, so it needs no reference distance.
  verdicts["subpixel"] = subpixel_rms ? Value(judge(*subpixel_rms, {0.05, 0.1})) : Value(nullptr);
  if (reference) {
    const double m = reference->mm_per_px;
    if (plane.present) verdicts["planarity"] = judge(rms_error, {0.05 * m, 0.1 * m});
    if (!capture.planarity_mm.empty()) verdicts["framePlanarity"] = judge(rms_frame, {0.15 * m, 0.3 * m});
    if (z_error) verdicts["zError"] = judge(std::abs(*z_error), {0.125 * m, 0.25 * m});
    if (noise_measured) verdicts["noise"] = judge(temporal_noise, {0.15 * m, 0.3 * m});
  }

  // An em dash stands in the summary when the plane gives no depth.
  const std::string depth_text = plane_depth ? fmt::format("{:.1f} mm", *plane_depth) : std::string("\u2014");
  const std::string error_text =
      z_error ? fmt::format(", Z error {:+.2f} mm ({:+.2f}%)", *z_error, *z_error_pct) : std::string();
  const std::string reference_text =
      reference ? fmt::format("; reference: 1 px disparity \u2248 {:.1f} mm, quantization step {:.1f} mm",
                              reference->mm_per_px, 0.0625 * reference->mm_per_px)
                : std::string("; no baseline, so no reference values");

  Value report = Value::object();
  report["roi"] = Value{{"left", capture.roi.left},
                        {"top", capture.roi.top},
                        {"width", capture.roi.width},
                        {"height", capture.roi.height}};
  report["pixelCount"] = capture.roi.pixel_count();
  report["framesCaptured"] = capture.frames_captured;
  report["framesUsed"] = capture.frames_used;
  report["durationS"] = number(capture.duration_s);
  report["fps"] = number(fps);
  report["validRatio"] = number(valid_ratio);
  report["meanZMm"] = number(mean_z);
  report["spatialStdMm"] = number(spatial_sd);
  report["planeDepthMm"] = number(plane_depth);
  report["zErrorMm"] = number(z_error);
  report["zErrorPct"] = number(z_error_pct);
  report["rmsErrorMm"] = number(rms_error);
  report["rmsErrorFrameMm"] = number(rms_frame);
  report["subpixelRmsPx"] = number(subpixel_rms);
  report["subpixelRmsFramePx"] = subpixel_frame;
  report["temporalNoiseMm"] = number(temporal_noise);
  report["temporalNoiseMedianMm"] = number(temporal_noise_median);
  // The noise expressed in disparity pixels: 2 mm at 20 mm per px is 0.1 px.
  report["temporalNoisePx"] =
      reference ? number(temporal_noise / reference->mm_per_px) : Value(nullptr);
  report["outlierRatio"] = number(outlier_ratio);
  report["tiltDeg"] = number(tilt_deg);
  // The range of the per-frame mean depths across the run.
  report["driftMm"] = number(value_range(capture.mean_depths_mm));
  report["fillRatioSpread"] = number(value_range(capture.fill_ratios));
  report["intrinsics"] = Value{{"fx", number(k.fx)}, {"fy", number(k.fy)}, {"cx", number(k.cx)}, {"cy", number(k.cy)}};
  report["baselineMm"] = capture.baseline_valid ? number(baseline) : Value(nullptr);
  report["reference"] = reference ? reference_json(*reference, k.fx, baseline) : Value(nullptr);
  report["verdicts"] = std::move(verdicts);
  report["summary"] = fmt::format(
      "{} frames / {:.1f}s, fill rate {:.1f}%, plane depth {}, planarity RMS {:.2f} mm (single frame {:.2f} mm), "
      "temporal noise {:.2f} mm{}{}",
      capture.frames_used, capture.duration_s, 100 * valid_ratio, depth_text, rms_error, rms_frame, temporal_noise,
      error_text, reference_text);
  return report;
}

}  // namespace accuracy
