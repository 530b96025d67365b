/*
 * Fits a plane robustly to a list of points and reports how far the points lie from it, using the
 * same robust_plane and residual_stats as the ROI frame path but reading points from a list.
 * fit_plane_robust computes each point's inverse depth and usability once into FitBuffers, gathers
 * the first fit's moments in that same pass, and passes both to robust_plane through a
 * PointListSource.
 */
#include "app/accuracy/plane_fit.h"

#include <cmath>
#include <limits>
#include <optional>

#include "app/accuracy/robust_fit.h"

namespace accuracy {
namespace {

// With no plane, present stays false and the coefficients keep PlaneFit's defaults; the inlier
// mask is returned either way.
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

// NaN entries are skipped; if none remain, or an extreme is infinite, the range is 0. For {3, NaN,
// −1} it is 3 − (−1) = 4.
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
  // Every point starts marked as an inlier, so an early return reports the whole list marked.
  if (points.size() < 4) return answer(std::nullopt, std::move(inliers));
  // Per point, once per fit: the inverse depth and whether the depth can
  // enter a fit at all; and in the same pass the first fit's sums, about the
  // first usable point until the next pass knows the mean.
  buffers.w.resize(points.size());
  buffers.usable.resize(points.size());
  // The first usable point is the origin of the first moments; if no point is usable there is no
  // plane.
  std::size_t origin = 0;
  while (origin < points.size() && !usable_depth(points[origin].z)) ++origin;
  if (origin == points.size()) return answer(std::nullopt, std::move(inliers));
  const PlaneMoments first = gather_moments(points[origin].u, points[origin].v, [&](auto&& add) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Point& p = points[i];
      buffers.w[i] = 1.0 / p.z;
      buffers.usable[i] = usable_depth(p.z);
      if (buffers.usable[i]) add(p.u, p.v, buffers.w[i]);
    }
  });
  const PointListSource source{points, buffers.w.data(), buffers.usable.data()};
  const std::optional<Plane> plane = robust_plane(source, first, passes, k, inliers, buffers.selection);
  return answer(plane, std::move(inliers));
}

ResidualStats plane_residual_stats(const PlaneFit& plane, std::span<const Point> points,
                                   std::span<const std::uint8_t> inliers, double baseline_mm,
                                   const Intrinsics& intrinsics, bool baseline_valid) {
  // Only as many points as the mask covers are judged, so the mask is never read past its end.
  const PointListSource source{points.first(std::min(points.size(), inliers.size()))};
  return residual_stats(source, Plane{plane.a, plane.b, plane.c}, inliers.data(), baseline_mm, intrinsics,
                        baseline_valid);
}

}  // namespace accuracy
