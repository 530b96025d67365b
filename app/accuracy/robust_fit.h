#pragma once
// The passes of the robust plane fit and its residual statistics over any
// source of points: the points of a list, or the measured pixels of a ROI
// frame read where they lie. Each pass reads the points once to judge them
// and gather the next fit's sums, and once more (plus a small sample) to
// place the two medians.
//
// A source offers, with f(i, u, v, z, w, usable) called per point in order:
//   each_point(f)               every point; i is its index in the mask
//   each_sampled(stride, f)     the points at every stride-th mask index
//   each_marked(mask, f)        the points whose mask byte is set
// where w is 1/z and usable says z is positive and finite. A source may also
// judge its points and gather the next fit's sums itself:
//   judge(plane, median, limit, mask, origin_u, origin_v)
// rewriting the mask as the point-by-point judging would.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/accuracy/median_pair.h"
#include "app/accuracy/plane_fit.h"
#include "app/accuracy/plane_moments.h"

namespace accuracy {

inline bool usable_depth(double z) { return z > 0 && std::isfinite(z); }

// Up to `passes` fits starting from the sums of the first (over the points
// whose mask is set); between two of them every point, earlier outliers
// included, is judged again against k robust standard deviations (MAD) of
// the inverse-depth residuals and the mask rewritten. None when the first
// fit gives no plane; the previous plane when a later one fails.
template <class Source>
std::optional<Plane> robust_plane(const Source& source, PlaneMoments moments, int passes, double k,
                                  std::vector<std::uint8_t>& mask, MedianPairBuffers& selection) {
  std::optional<Plane> previous;
  std::uint8_t* const inliers = mask.data();
  for (int pass = 1; pass <= passes; ++pass) {
    const std::optional<Plane> plane = solve_plane(moments);
    if (!plane) return previous;
    if (k <= 0 || pass == passes) return plane;
    const double a = plane->a, b = plane->b, c = plane->c;
    const auto residual = [a, b, c](double u, double v, double w) { return w - (a * u + b * v + c); };
    // The residuals of the points the fit used: a point without a usable
    // depth has no inverse depth to compare.
    std::vector<double>& sample = selection.sample;
    sample.clear();
    source.each_sampled(sample_stride(mask.size()), [&](std::size_t i, double u, double v, double, double w,
                                                        bool usable) {
      if (inliers[i] & usable) sample.push_back(residual(u, v, w));
    });
    const auto each_residual = [&](auto&& sink) {
      source.each_marked(inliers, [&](std::size_t, double u, double v, double, double w, bool usable) {
        if (usable) sink(residual(u, v, w));
      });
    };
    // The gathering pass over the residuals goes two at a time where the
    // source can.
    const auto gather = [&](median_detail::BracketGathering& gathering) {
      if constexpr (requires { source.gather_residuals(*plane, inliers, gathering); }) {
        source.gather_residuals(*plane, inliers, gathering);
      } else {
        gathering.gather([&](auto&& add, auto&&) { each_residual(add); });
      }
    };
    const MedianPair pair =
        median_pair_gathered(static_cast<std::size_t>(moments.n),
                             median_detail::brackets_from_sample(selection.sample, selection.deviations), gather,
                             each_residual, selection);
    const double sigma = 1.4826 * pair.mad;
    // A floor relative to the inverse depth: noise-free data has a MAD of 0,
    // and a zero scale would reject every point off the plane by rounding.
    const double relative = 1e-4 * std::abs(moments.sw / moments.n);
    const double scale = std::isnan(relative) ? sigma : std::max(sigma, relative);
    if (!(scale > 0) || !std::isfinite(scale)) return plane;
    const double limit = k * scale, median = pair.median;
    if constexpr (requires { source.judge(*plane, median, limit, inliers, moments.mean_u(), moments.mean_v()); }) {
      moments = source.judge(*plane, median, limit, inliers, moments.mean_u(), moments.mean_v());
    } else {
      moments = gather_moments(moments.mean_u(), moments.mean_v(), [&](auto&& add) {
        source.each_point([&](std::size_t i, double u, double v, double, double w, bool usable) {
          const bool inlier = std::abs(residual(u, v, w) - median) <= limit;
          inliers[i] = inlier;
          if (inlier && usable) add(u, v, w);
        });
      });
    }
    previous = plane;
  }
  return previous;
}

// The sums behind the residual statistics: how many masked points lie in
// front of the camera by the plane, their squared inverse-depth residuals
// w − p, and their squared z·p − 1.
struct ResidualSums {
  double n = 0, inverse_sq = 0, scaled_sq = 0;
};

// The RMS of the masked points' perpendicular distances from the plane, and
// of their inverse-depth residuals as disparity in pixels (with a baseline).
// A source may sum the residuals itself (residual_sums(plane, mask)) where it
// knows a quicker way than point by point.
template <class Source>
ResidualStats residual_stats(const Source& source, const Plane& plane, const std::uint8_t* mask, double baseline_mm,
                             const Intrinsics& intrinsics, bool baseline_valid) {
  const double a = plane.a, b = plane.b, c = plane.c;
  const double axis = (b * intrinsics.cy + a * intrinsics.cx) + c;
  const double norm = std::sqrt(axis * axis + (intrinsics.fy * b) * (intrinsics.fy * b) +
                                (intrinsics.fx * a) * (intrinsics.fx * a));
  ResidualStats stats;
  if (!std::isfinite(norm) || norm == 0) return stats;
  ResidualSums sums;
  if constexpr (requires { source.residual_sums(plane, mask); }) {
    sums = source.residual_sums(plane, mask);
  } else {
    source.each_marked(mask, [&](std::size_t, double u, double v, double z, double w, bool) {
      const double p = (b * v + a * u) + c;
      if (!(p > 0) || !std::isfinite(p)) return;
      sums.n += 1;
      const double r = w - p;
      sums.inverse_sq += r * r;
      // Along the ray the depth misses the plane by z − 1/p; scaled by p/L
      // that is the distance perpendicular to the plane: (z·p − 1)/L. The
      // common 1/L² is applied to the sum, not per point.
      const double d = z * p - 1.0;
      sums.scaled_sq += d * d;
    });
  }
  if (sums.n == 0) return stats;
  stats.planarity_rms_mm = std::sqrt(sums.scaled_sq / (norm * norm) / sums.n);
  stats.disparity_valid = baseline_mm > 0 && intrinsics.fx > 0 && baseline_valid;
  if (stats.disparity_valid) stats.disparity_rms_px = (baseline_mm * intrinsics.fx) * std::sqrt(sums.inverse_sq / sums.n);
  return stats;
}

// The points of a list. Without precomputed inverse depths or usable flags
// they are worked out as the points are visited.
struct PointListSource {
  std::span<const Point> points;
  const double* inverse = nullptr;
  const std::uint8_t* usable = nullptr;

  template <class F>
  void visit(std::size_t i, F& f) const {
    const Point& p = points[i];
    f(i, p.u, p.v, p.z, inverse ? inverse[i] : 1.0 / p.z, usable ? usable[i] != 0 : usable_depth(p.z));
  }
  template <class F>
  void each_point(F&& f) const {
    for (std::size_t i = 0; i < points.size(); ++i) visit(i, f);
  }
  template <class F>
  void each_sampled(std::size_t stride, F&& f) const {
    for (std::size_t i = stride / 2; i < points.size(); i += stride) visit(i, f);
  }
  template <class F>
  void each_marked(const std::uint8_t* mask, F&& f) const {
    for (std::size_t i = 0; i < points.size(); ++i)
      if (mask[i]) visit(i, f);
  }
};

}  // namespace accuracy
