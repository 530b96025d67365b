#pragma once
// The plane of a flat target as inverse depth, an affine function of the
// pixel position: 1/z = a·u + b·v + c. In inverse depth the stereo error is
// roughly uniform over the image (it is disparity noise), so a plain least
// squares fit with a robust rejection of far-off points suits it; the
// intrinsics then turn the plane into depths, a tilt and distances.

#include <cstdint>
#include <span>
#include <vector>

#include "app/accuracy/median_pair.h"

namespace accuracy {

// u and v: a pixel centre as column and row of the full depth frame;
// z: a depth in millimetres.
struct Point {
  double u = 0, v = 0, z = 0;
};

struct PlaneFit {
  bool present = false;
  double a = 0, b = 0, c = 0;
  std::vector<std::uint8_t> inliers;  // one flag per input point, in input order
};

struct ResidualStats {
  double planarity_rms_mm = 0;
  double disparity_rms_px = 0;
  bool disparity_valid = false;
};

// The pinhole intrinsics in double precision.
struct Intrinsics {
  double fx = 0, fy = 0, cx = 0, cy = 0;
};

// Up to `passes` least-squares fits; between two of them every point, earlier
// outliers included, is judged again against `k` robust standard deviations
// (MAD) of the inverse-depth residuals.
PlaneFit fit_plane_robust(std::span<const Point> points, int passes, double k);

// The working memory of a fit, kept by a caller that fits again and again:
// a million-point fit would otherwise fault in ~20 MB of fresh pages each
// time. Hand a fit's inliers back (buffers.inliers = std::move(fit.inliers))
// to reuse them too.
struct FitBuffers {
  std::vector<double> w;             // 1/z per point
  std::vector<std::uint8_t> usable;  // z positive and finite
  std::vector<std::uint8_t> inliers;
  MedianPairBuffers selection;
};
PlaneFit fit_plane_robust(std::span<const Point> points, int passes, double k, FitBuffers& buffers);

// The RMS of the inliers' perpendicular distances from the plane, and of
// their inverse-depth residuals as disparity in pixels (with a baseline).
ResidualStats plane_residual_stats(const PlaneFit& plane, std::span<const Point> points,
                                   std::span<const std::uint8_t> inliers, double baseline_mm,
                                   const Intrinsics& intrinsics, bool baseline_valid);

// Largest minus smallest, NaN ignored; 0 when empty or not finite.
double value_range(std::span<const double> values);

}  // namespace accuracy
