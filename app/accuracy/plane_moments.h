#pragma once
// The sums of a least-squares fit of inverse depth w = 1/z as an affine
// function of the pixel position, gathered in one pass. The positions are
// taken relative to an origin near the points: pixel coordinates near 1000
// squared and summed over a million points would otherwise swamp the normal
// equations. The fit wants them relative to the points' mean, which is known
// only after a pass; the solve moves the sums there instead, so one pass
// suffices.

#include <limits>
#include <optional>

namespace accuracy {

// 1/z = a·u + b·v + c
struct Plane {
  double a = 0, b = 0, c = 0;
};

struct PlaneMoments {
  double origin_u = 0, origin_v = 0;
  double n = 0, su = 0, sv = 0, suu = 0, suv = 0, svv = 0, sw = 0, suw = 0, svw = 0;

  // These points' mean: the best origin for the next pass over nearly the
  // same points.
  double mean_u() const { return n > 0 ? origin_u + su / n : origin_u; }
  double mean_v() const { return n > 0 ? origin_v + sv / n : origin_v; }
};

// The running sums of one row's points, folded into the whole's sums; dv is
// the row's v about the origin.
struct RowSums {
  double n = 0, su = 0, suu = 0, sw = 0, suw = 0;
};

inline void fold_row(PlaneMoments& m, double dv, const RowSums& row) {
  m.n += row.n;
  m.su += row.su;
  m.sv += row.n * dv;
  m.suu += row.suu;
  m.suv += dv * row.su;
  m.svv += row.n * dv * dv;
  m.sw += row.sw;
  m.suw += row.suw;
  m.svw += dv * row.sw;
}

// The sums over the points that `each(add)` hands to add(u, v, w), about
// the given origin. Points come row by row, so a run of points of one row
// (one v) is summed in five running sums and folded in when v changes: nine
// per point would not fit the registers and would go through memory.
template <class Each>
PlaneMoments gather_moments(double origin_u, double origin_v, Each&& each) {
  PlaneMoments m{.origin_u = origin_u, .origin_v = origin_v};
  double row_v = std::numeric_limits<double>::quiet_NaN(), dv = 0;
  double rn = 0, rsu = 0, rsuu = 0, rsw = 0, rsuw = 0;
  const auto fold = [&] {
    fold_row(m, dv, {rn, rsu, rsuu, rsw, rsuw});
    rn = rsu = rsuu = rsw = rsuw = 0;
  };
  each([&](double u, double v, double w) {
    if (!(v == row_v)) {
      fold();
      row_v = v;
      dv = v - origin_v;
    }
    const double du = u - origin_u;
    rn += 1;
    rsu += du;
    rsuu += du * du;
    rsw += w;
    rsuw += du * w;
  });
  fold();
  return m;
}

// The plane of the summed points by Cramer's rule; none with fewer than 3
// points or when they lie (nearly) on one line.
std::optional<Plane> solve_plane(const PlaneMoments& moments);

}  // namespace accuracy
