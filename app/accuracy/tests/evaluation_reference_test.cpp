// The per-frame evaluation and the robust plane fit as they were before
// they were made fast, kept verbatim as the reference: the fast code must
// give the same pixel sums, the same per-frame figures, the same inlier
// masks and the same planes (to rounding) on a table of random frames, and
// so the same report.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "app/accuracy/capture.h"
#include "app/accuracy/plane_fit.h"
#include "app/accuracy/report.h"
#include "app/accuracy/tests/synthetic_plane.h"

namespace accuracy {
namespace reference {

struct FitBuffers {
  std::vector<double> w;
  std::vector<std::uint8_t> usable;
  std::vector<double> residuals;
  std::vector<std::uint8_t> inliers;
};

struct ReferenceScratch {
  std::vector<Point> points;
  FitBuffers fit;
};

PlaneFit fit_plane_robust(std::span<const Point> points, int passes, double k, FitBuffers& buffers);
ResidualStats plane_residual_stats(const PlaneFit& plane, std::span<const Point> points,
                                   std::span<const std::uint8_t> inliers, double baseline_mm,
                                   const Intrinsics& intrinsics, bool baseline_valid);

namespace detail {

struct Plane {
  double a = 0, b = 0, c = 0;
};

bool usable_depth(double z) { return z > 0 && std::isfinite(z); }

// Per point, computed once per fit: the inverse depth and whether the depth
// can enter a fit at all. Every pass then reads these instead of dividing
// again.
void fill_inverse_depths(std::span<const Point> points, FitBuffers& out) {
  out.w.resize(points.size());
  out.usable.resize(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    out.w[i] = 1.0 / points[i].z;
    out.usable[i] = usable_depth(points[i].z);
  }
}

// One least-squares fit of w = 1/z over the inliers with a usable depth. The
// positions are centred first: pixel coordinates near 1000 squared and
// summed over a million points would otherwise swamp the normal equations.
std::optional<Plane> solve_plane(std::span<const Point> points, const FitBuffers& inverse,
                                 std::span<const std::uint8_t> inliers) {
  double n = 0, mean_u = 0, mean_v = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!(inliers[i] & inverse.usable[i])) continue;
    n += 1;
    mean_u += points[i].u;
    mean_v += points[i].v;
  }
  if (n < 3) return std::nullopt;
  mean_u /= n;
  mean_v /= n;
  double su = 0, sv = 0, suu = 0, suv = 0, svv = 0, sw = 0, suw = 0, svw = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!(inliers[i] & inverse.usable[i])) continue;
    const double u = points[i].u - mean_u, v = points[i].v - mean_v, w = inverse.w[i];
    su += u;
    sv += v;
    suu += u * u;
    suv += u * v;
    svv += v * v;
    sw += w;
    suw += u * w;
    svw += v * w;
  }
  // [[suu, suv, su], [suv, svv, sv], [su, sv, n]] (α, β, γ) = (suw, svw, sw)
  const auto det3 = [](double m00, double m01, double m02, double m10, double m11, double m12, double m20, double m21,
                       double m22) {
    return m00 * (m11 * m22 - m12 * m21) - m01 * (m10 * m22 - m12 * m20) + m02 * (m10 * m21 - m11 * m20);
  };
  const double det = det3(suu, suv, su, suv, svv, sv, su, sv, n);
  const double floor = 1e-12 * std::max(std::abs(svv * suu * n), std::numeric_limits<double>::min());
  if (std::isnan(det) || std::abs(det) <= floor) return std::nullopt;
  const double alpha = det3(suw, suv, su, svw, svv, sv, sw, sv, n) / det;
  const double beta = det3(suu, suw, su, suv, svw, sv, su, sw, n) / det;
  const double gamma = det3(suu, suv, suw, suv, svv, svw, su, sv, sw) / det;
  return Plane{alpha, beta, gamma - alpha * mean_u - beta * mean_v};
}

// NaN sorts last, so the order stays strict and weak whatever the data.
bool ascending(double x, double y) { return x < y || (!std::isnan(x) && std::isnan(y)); }

PlaneFit answer(const std::optional<Plane>& plane, std::vector<std::uint8_t> inliers) {
  PlaneFit fit;
  fit.inliers = std::move(inliers);
  if (plane) {
    fit.present = true;
    fit.a = plane->a;
    fit.b = plane->b;
    fit.c = plane->c;
  }
  return fit;
}

}  // namespace detail
using namespace detail;

double median_in_place(std::vector<double>& values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  // The plain order is a third faster on a million values; it is only
  // strict and weak (what nth_element needs to stay inside the range)
  // without NaN, which one cheap scan rules out.
  if (std::none_of(values.begin(), values.end(), [](double x) { return std::isnan(x); })) {
    std::nth_element(values.begin(), middle, values.end());
  } else {
    std::nth_element(values.begin(), middle, values.end(), ascending);
  }
  return *middle;
}

PlaneFit fit_plane_robust(std::span<const Point> points, int passes, double k, FitBuffers& buffers) {
  std::vector<std::uint8_t> inliers = std::move(buffers.inliers);
  inliers.assign(points.size(), 1);
  if (points.size() < 4) return answer(std::nullopt, std::move(inliers));
  fill_inverse_depths(points, buffers);
  const FitBuffers& inverse = buffers;
  std::vector<double>& residuals = buffers.residuals;
  std::optional<Plane> previous;
  for (int pass = 1; pass <= passes; ++pass) {
    const std::optional<Plane> plane = solve_plane(points, inverse, inliers);
    if (!plane) return answer(previous, std::move(inliers));
    if (k <= 0 || pass == passes) return answer(plane, std::move(inliers));
    // The residuals of the points the fit used: a point without a usable
    // depth has no inverse depth to compare.
    residuals.clear();
    double sum_w = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!(inliers[i] & inverse.usable[i])) continue;
      const Point& p = points[i];
      residuals.push_back(inverse.w[i] - (plane->a * p.u + plane->b * p.v + plane->c));
      sum_w += inverse.w[i];
    }
    if (residuals.empty()) return answer(plane, std::move(inliers));
    const double mean_w = sum_w / static_cast<double>(residuals.size());
    const double med = median_in_place(residuals);
    for (double& r : residuals) r = std::abs(r - med);
    const double sigma = 1.4826 * median_in_place(residuals);
    // A floor relative to the inverse depth: noise-free data has a MAD of 0,
    // and a zero scale would reject every point off the plane by rounding.
    const double relative = 1e-4 * std::abs(mean_w);
    const double scale = std::isnan(relative) ? sigma : std::max(sigma, relative);
    if (!(scale > 0) || !std::isfinite(scale)) return answer(plane, std::move(inliers));
    const double limit = k * scale;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Point& p = points[i];
      inliers[i] = std::abs(inverse.w[i] - (plane->a * p.u + plane->b * p.v + plane->c) - med) <= limit;
    }
    previous = plane;
  }
  return answer(previous, std::move(inliers));
}

ResidualStats plane_residual_stats(const PlaneFit& plane, std::span<const Point> points,
                                   std::span<const std::uint8_t> inliers, double baseline_mm,
                                   const Intrinsics& intrinsics, bool baseline_valid) {
  const double a = plane.a, b = plane.b, c = plane.c;
  const double axis = (b * intrinsics.cy + a * intrinsics.cx) + c;
  const double norm = std::sqrt(axis * axis + (intrinsics.fy * b) * (intrinsics.fy * b) +
                                (intrinsics.fx * a) * (intrinsics.fx * a));
  ResidualStats stats;
  if (!std::isfinite(norm) || norm == 0) return stats;
  double n = 0, inverse_sq = 0, distance_sq = 0;
  for (std::size_t i = 0; i < points.size() && i < inliers.size(); ++i) {
    if (!inliers[i]) continue;
    const Point& pt = points[i];
    const double p = (b * pt.v + a * pt.u) + c;
    if (!(p > 0) || !std::isfinite(p)) continue;
    n += 1;
    const double r = 1.0 / pt.z - p;
    inverse_sq += r * r;
    // Along the ray the depth misses the plane by z − 1/p; scaled by p/L
    // that is the distance perpendicular to the plane: (z·p − 1)/L, without
    // a second division per point.
    const double d = (pt.z * p - 1.0) / norm;
    distance_sq += d * d;
  }
  if (n == 0) return stats;
  stats.planarity_rms_mm = std::sqrt(distance_sq / n);
  stats.disparity_valid = baseline_mm > 0 && intrinsics.fx > 0 && baseline_valid;
  if (stats.disparity_valid) stats.disparity_rms_px = (baseline_mm * intrinsics.fx) * std::sqrt(inverse_sq / n);
  return stats;
}



void evaluate_roi_frame(AccuracyCapture& capture, std::span<const std::uint8_t> frame, ReferenceScratch& scratch) {
  const RoiBox& roi = capture.roi;
  const std::uint64_t pixels = roi.pixel_count();
  std::vector<Point>& points = scratch.points;
  points.clear();
  double depth_sum = 0;
  // Row by row: the pixel centres follow without a division per pixel.
  std::uint64_t k = 0;
  for (std::uint32_t row = 0; row < roi.height; ++row) {
    const double v = static_cast<double>(row) + roi.top + 0.5;
    for (std::uint32_t column = 0; column < roi.width; ++column, ++k) {
      const std::uint16_t sample = static_cast<std::uint16_t>(frame[2 * k] | (frame[2 * k + 1] << 8));
      // Both ends of the range mean "no measurement": 65535 taken as 65.5 m
      // would drag the fill, the drift and the noise figures far off.
      if (sample == 0 || sample == 0xFFFF) continue;
      const double z = sample;
      PixelSums& sums = capture.pixels[k];
      sums.count += 1;
      sums.sum += z;
      sums.sum_squares += z * z;
      points.push_back(Point{static_cast<double>(column) + roi.left + 0.5, v, z});
      depth_sum += z;
    }
  }
  const double valid = static_cast<double>(points.size());
  capture.fill_ratios.push_back(valid / static_cast<double>(pixels));
  capture.mean_depths_mm.push_back(points.empty() ? 0.0 : depth_sum / valid);
  PlaneFit plane = reference::fit_plane_robust(points, 2, 3.0, scratch.fit);
  if (plane.present) {
    const ResidualStats stats = reference::plane_residual_stats(plane, points, plane.inliers, capture.baseline_mm,
                                                     capture.intrinsics, capture.baseline_valid);
    capture.planarity_mm.push_back(stats.planarity_rms_mm);
    if (stats.disparity_valid) capture.disparity_px.push_back(stats.disparity_rms_px);
  }
  scratch.fit.inliers = std::move(plane.inliers);
}


}  // namespace reference
}  // namespace accuracy

namespace accuracy {
namespace {

using testing::PlaneRenderer;
using testing::SyntheticPlane;

// The fast code may sum in another order; the figures agree to far more
// digits than the report prints. A noise-free plane's RMS is rounding
// alone (1e-11 mm or so), hence a floor in millimetres and pixels too.
constexpr double kRelative = 1e-9, kFloor = 1e-9;

void expect_close(double fast, double slow, const char* what) {
  EXPECT_NEAR(fast, slow, kRelative * std::abs(slow) + kFloor) << what;
}

void expect_same_fit(const PlaneFit& fast, const PlaneFit& slow) {
  ASSERT_EQ(fast.present, slow.present);
  ASSERT_EQ(fast.inliers, slow.inliers);
  if (!slow.present) return;
  // The plane is compared through what it predicts over the frame: a and b
  // may be nearly 0 while c carries the depth.
  const double scale = std::abs(slow.a) * 1280 + std::abs(slow.b) * 800 + std::abs(slow.c);
  EXPECT_NEAR(fast.a * 1280, slow.a * 1280, kRelative * scale);
  EXPECT_NEAR(fast.b * 800, slow.b * 800, kRelative * scale);
  EXPECT_NEAR(fast.c, slow.c, kRelative * scale);
}

// A rendered plane with random damage on top: scattered holes of 0 and
// 65535, and spikes anywhere in the range.
struct FrameCase {
  std::string name;
  RoiBox roi;
  SyntheticPlane plane;
  double hole_share = 0;
  double spike_share = 0;
  int frames = 3;
  double baseline_mm = 50;
};

std::vector<std::vector<std::uint8_t>> frames_of(const FrameCase& c) {
  PlaneRenderer renderer(c.plane, c.roi);
  std::mt19937 rng(c.plane.seed * 31 + 5);
  std::uniform_real_distribution<double> share(0, 1);
  std::uniform_int_distribution<int> depth(1, 65534);
  std::vector<std::vector<std::uint8_t>> frames;
  for (int f = 0; f < c.frames; ++f) {
    std::vector<std::uint8_t> bytes = renderer.frame();
    for (std::size_t k = 0; k < bytes.size() / 2; ++k) {
      const double pick = share(rng);
      int sample = -1;
      if (pick < c.hole_share) sample = pick < c.hole_share / 2 ? 0 : 0xFFFF;
      else if (pick < c.hole_share + c.spike_share) sample = depth(rng);
      if (sample < 0) continue;
      bytes[2 * k] = static_cast<std::uint8_t>(sample & 0xFF);
      bytes[2 * k + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
    frames.push_back(std::move(bytes));
  }
  return frames;
}

AccuracyCapture empty_capture(const FrameCase& c) {
  AccuracyCapture capture;
  capture.roi = c.roi;
  capture.intrinsics = testing::kIntrinsics;
  capture.baseline_mm = c.baseline_mm;
  capture.baseline_valid = c.baseline_mm > 0;
  capture.current_distance_mm = c.plane.distance_mm + 3;
  capture.current_distance_valid = true;
  capture.pixels.resize(c.roi.pixel_count());
  return capture;
}

TEST(FastEvaluation, MatchesTheReferenceOnRandomFrames) {
  const std::vector<FrameCase> cases{
      {"tilted, noisy, outliers", {220, 125, 200, 150}, {.distance_mm = 1500, .tilt_deg = 25, .sigma_mm = 2,
                                                          .outlier_share = 0.01, .seed = 1}},
      {"perpendicular, no noise", {0, 0, 97, 61}, {.distance_mm = 1000, .seed = 2}},
      {"far, heavy noise, holes and spikes", {500, 300, 301, 203},
       {.distance_mm = 4000, .tilt_deg = -40, .sigma_mm = 25, .outlier_share = 0.05, .seed = 3}, 0.2, 0.05},
      {"near, slight tilt, many holes", {13, 7, 640, 400}, {.distance_mm = 400, .tilt_deg = 5, .sigma_mm = 0.7,
                                                            .outlier_share = 0.01, .seed = 4}, 0.45, 0.01, 2},
      {"mostly spikes", {100, 100, 120, 90}, {.distance_mm = 2000, .sigma_mm = 1, .seed = 5}, 0.1, 0.6},
      {"no baseline, holes in the corners", {300, 180, 64, 48},
       {.distance_mm = 1200, .tilt_deg = 10, .sigma_mm = 3, .holes = true, .seed = 6}, 0, 0, 4, 0},
      {"one row: no plane", {0, 400, 500, 1}, {.distance_mm = 900, .sigma_mm = 1, .seed = 7}},
      {"three pixels: no plane", {10, 10, 3, 1}, {.distance_mm = 900, .seed = 8}},
      {"nothing measured", {10, 10, 40, 30}, {.distance_mm = 900, .seed = 9}, 1.0},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    AccuracyCapture fast = empty_capture(c), slow = empty_capture(c);
    FrameScratch fast_scratch;
    reference::ReferenceScratch slow_scratch;
    for (const std::vector<std::uint8_t>& frame : frames_of(c)) {
      evaluate_roi_frame(fast, frame, fast_scratch);
      reference::evaluate_roi_frame(slow, frame, slow_scratch);
      fast.frames_used = slow.frames_used += 1;
      fast.frames_captured = slow.frames_captured += 1;
    }
    fast.duration_s = slow.duration_s = c.frames / 30.0;
    for (std::size_t k = 0; k < slow.pixels.size(); ++k) {
      ASSERT_EQ(fast.pixels[k].count, slow.pixels[k].count) << k;
      ASSERT_EQ(fast.pixels[k].sum, slow.pixels[k].sum) << k;
      ASSERT_EQ(fast.pixels[k].sum_squares, slow.pixels[k].sum_squares) << k;
    }
    EXPECT_EQ(fast.fill_ratios, slow.fill_ratios);
    EXPECT_EQ(fast.mean_depths_mm, slow.mean_depths_mm);
    ASSERT_EQ(fast.planarity_mm.size(), slow.planarity_mm.size());
    ASSERT_EQ(fast.disparity_px.size(), slow.disparity_px.size());
    for (std::size_t i = 0; i < slow.planarity_mm.size(); ++i) {
      expect_close(fast.planarity_mm[i], slow.planarity_mm[i], "frame planarity");
    }
    for (std::size_t i = 0; i < slow.disparity_px.size(); ++i) {
      expect_close(fast.disparity_px[i], slow.disparity_px[i], "frame disparity");
    }

    // The aggregate fit over the same points.
    const std::vector<Point> points = testing::aggregate_points(slow);
    reference::FitBuffers buffers;
    const PlaneFit slow_fit = reference::fit_plane_robust(points, 3, 3.0, buffers);
    const PlaneFit fast_fit = fit_plane_robust(points, 3, 3.0);
    expect_same_fit(fast_fit, slow_fit);

    // What the user reads: verdicts and the summary line, digit for digit.
    const base::json::Value fast_report = build_accuracy_report(fast);
    const base::json::Value slow_report = build_accuracy_report(slow);
    EXPECT_EQ(fast_report.at("verdicts"), slow_report.at("verdicts"));
    EXPECT_EQ(fast_report.at("summary"), slow_report.at("summary"));
  }
}

// Point lists the probe never makes but the fit accepts: depths of 0,
// negative, infinite and NaN, which never enter a fit but are judged again
// between passes; and values in the same proportion as the outlier share.
TEST(FastEvaluation, FitMatchesTheReferenceWithUnusableDepths) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> share(0, 1);
  std::normal_distribution<double> noise(0, 3);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (int passes : {1, 2, 3, 5}) {
    for (double bad_share : {0.0, 0.01, 0.3}) {
      SCOPED_TRACE(::testing::Message() << passes << " passes, bad share " << bad_share);
      std::vector<Point> points;
      for (int row = 0; row < 90; ++row) {
        for (int column = 0; column < 130; ++column) {
          const double u = column + 200.5, v = row + 100.5;
          double z = 1000 + 0.3 * (u - 320) - 0.1 * (v - 200) + noise(rng);
          const double pick = share(rng);
          if (pick < bad_share) {
            const double bad[] = {0, -5, inf, nan, -inf, 0.5};
            z = bad[static_cast<int>(pick / bad_share * 6)];
          } else if (pick < bad_share + 0.02) {
            z += 600;
          }
          points.push_back(Point{u, v, z});
        }
      }
      reference::FitBuffers buffers;
      expect_same_fit(fit_plane_robust(points, passes, 3.0), reference::fit_plane_robust(points, passes, 3.0, buffers));
    }
  }
}

// The bracketing pass must give the exact pair whatever its sample says:
// a fair sample, one from elsewhere (every bracket misses), one of a single
// value, and residual lists with ties, NaN and infinities.
TEST(FastEvaluation, MedianPairIsExactWhateverTheSample) {
  std::mt19937 rng(13);
  std::normal_distribution<double> normal(0, 1e-6);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<std::pair<std::string, std::vector<double>>> lists;
  std::vector<double> gaussian(50001), ties(40000), holed(30000), few(9);
  for (double& r : gaussian) r = normal(rng);
  for (std::size_t i = 0; i < ties.size(); ++i) ties[i] = static_cast<double>(i % 3) * 1e-7;
  for (std::size_t i = 0; i < holed.size(); ++i) holed[i] = i % 97 == 0 ? nan : i % 89 == 0 ? inf : normal(rng);
  for (double& r : few) r = normal(rng);
  lists = {{"gaussian", gaussian}, {"three values", ties}, {"NaN and infinity", holed}, {"nine", few}};
  enum class Sample { Fair, Shifted, Constant };
  for (const auto& [name, residuals] : lists) {
    for (Sample kind : {Sample::Fair, Sample::Shifted, Sample::Constant}) {
      SCOPED_TRACE(::testing::Message() << name << ", sample " << static_cast<int>(kind));
      MedianPairBuffers buffers;
      const std::size_t stride = sample_stride(residuals.size());
      for (std::size_t i = stride / 2; i < residuals.size(); i += stride) {
        const double r = std::isfinite(residuals[i]) ? residuals[i] : 0.0;
        buffers.sample.push_back(kind == Sample::Fair ? r : kind == Sample::Shifted ? r + 5e-6 : 1e-7);
      }
      const MedianPair fast = median_pair(
          residuals.size(), [&](auto&& sink) { for (double r : residuals) sink(r); }, buffers);
      std::vector<double> all = residuals;
      const double median = reference::median_in_place(all);
      for (double& r : all) r = std::abs(r - median);
      const double mad = reference::median_in_place(all);
      EXPECT_EQ(fast.median, median);
      EXPECT_EQ(fast.mad, mad);
    }
  }
}

}  // namespace
}  // namespace accuracy
