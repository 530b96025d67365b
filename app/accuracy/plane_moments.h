#pragma once
// The sums of a least-squares fit of inverse depth w = 1/z as an affine
// function of the pixel position, gathered in one pass. The positions are
// taken relative to an origin near the points: pixel coordinates near 1000
// squared and summed over a million points would otherwise swamp the normal
// equations. The fit wants them relative to the points' mean, which is known
// only after a pass; the solve moves the sums there instead, so one pass
// suffices.

#include <optional>

namespace accuracy {

// 1/z = a·u + b·v + c
struct Plane {
  double a = 0, b = 0, c = 0;
};

struct PlaneMoments {
  double origin_u = 0, origin_v = 0;
  double n = 0, su = 0, sv = 0, suu = 0, suv = 0, svv = 0, sw = 0, suw = 0, svw = 0;

  void add(double u, double v, double w) {
    const double du = u - origin_u, dv = v - origin_v;
    n += 1;
    su += du;
    sv += dv;
    suu += du * du;
    suv += du * dv;
    svv += dv * dv;
    sw += w;
    suw += du * w;
    svw += dv * w;
  }

  // Fresh sums about these points' mean: the best origin for the next pass
  // over nearly the same points.
  PlaneMoments about_mean() const {
    PlaneMoments next;
    if (n > 0) {
      next.origin_u = origin_u + su / n;
      next.origin_v = origin_v + sv / n;
    }
    return next;
  }
};

// The plane of the summed points by Cramer's rule; none with fewer than 3
// points or when they lie (nearly) on one line.
std::optional<Plane> solve_plane(const PlaneMoments& moments);

}  // namespace accuracy
