#include "app/accuracy/plane_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace accuracy {
namespace {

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

}  // namespace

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

double value_range(std::span<const double> values) {
  double low = std::numeric_limits<double>::quiet_NaN(), high = low;
  for (double x : values) {
    if (std::isnan(x)) continue;
    if (std::isnan(low) || x < low) low = x;
    if (std::isnan(high) || x > high) high = x;
  }
  if (!std::isfinite(low) || !std::isfinite(high)) return 0;
  return high - low;
}

PlaneFit fit_plane_robust(std::span<const Point> points, int passes, double k) {
  FitBuffers buffers;
  return fit_plane_robust(points, passes, k, buffers);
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

}  // namespace accuracy
