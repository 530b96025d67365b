#include "app/accuracy/plane_moments.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace accuracy {

std::optional<Plane> solve_plane(const PlaneMoments& m) {
  if (m.n < 3) return std::nullopt;
  const double n = m.n, mean_u = m.su / n, mean_v = m.sv / n;
  // About the mean: Σ(u − ū)(v − v̄) = Σ u·v − ū·Σv with u, v about the
  // origin; Σ(u − ū) and Σ(v − v̄) are 0.
  const double suu = m.suu - mean_u * m.su, suv = m.suv - mean_u * m.sv, svv = m.svv - mean_v * m.sv;
  const double suw = m.suw - mean_u * m.sw, svw = m.svw - mean_v * m.sw, sw = m.sw;
  const double su = 0, sv = 0;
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
  return Plane{alpha, beta, gamma - alpha * (m.origin_u + mean_u) - beta * (m.origin_v + mean_v)};
}

}  // namespace accuracy
