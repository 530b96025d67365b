/*
 * Computes the bounding box and middle of detected corners and, from it, the distance from the
 * board to the nearest picture edge.
 */
#include "app/station/ipc/corner_bounds.h"

#include <cmath>
#include <limits>

namespace station {

std::optional<CornerBounds> corner_bounds(std::span<const calib::Point2> corners, std::uint32_t width,
                                          std::uint32_t height) {
  if (corners.empty() || width == 0 || height == 0) return std::nullopt;
  // fmin and fmax answer the other operand when one is NaN.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Seeding with NaN lets the first finite coordinate become each extreme without a special
  // first-corner case: fmin(NaN, 120) is 120.
  CornerBounds out{.width = double(width), .height = double(height), .min_x = kNaN, .min_y = kNaN,
                   .max_x = kNaN, .max_y = kNaN};
  for (const calib::Point2& corner : corners) {
    out.min_x = std::fmin(out.min_x, corner.x);
    out.max_x = std::fmax(out.max_x, corner.x);
    out.min_y = std::fmin(out.min_y, corner.y);
    out.max_y = std::fmax(out.max_y, corner.y);
  }
  out.centre_x = (out.max_x + out.min_x) / 2;
  out.centre_y = (out.max_y + out.min_y) / 2;
  return out;
}

double edge_margin(const CornerBounds& bounds) {
  // Left and top distances are the minima themselves; right and bottom are measured from the
  // picture size. A corner past a border makes the margin negative.
  return std::fmin(std::fmin(bounds.min_x, bounds.min_y),
                   std::fmin(bounds.width - bounds.max_x, bounds.height - bounds.max_y));
}

}  // namespace station
