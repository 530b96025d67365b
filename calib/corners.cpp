/*
 * Measures a board's corner spacing as the median nearest-neighbour distance and turns it into the
 * cornerSubPix half window, so the window grows with the board's scale in the picture.
 */
#include "calib/corners.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace calib {

double median_nearest_neighbour_spacing(std::span<const Point2> corners) {
  if (corners.size() < 2) return std::numeric_limits<double>::infinity();
  std::vector<double> nearest(corners.size(), std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < corners.size(); ++i)
    for (std::size_t j = i + 1; j < corners.size(); ++j) {
      // Each pair is measured once and updates both ends, so n corners cost n(n−1)/2 distances.
      const double d = std::hypot(corners[i].x - corners[j].x, corners[i].y - corners[j].y);
      nearest[i] = std::min(nearest[i], d);
      nearest[j] = std::min(nearest[j], d);
    }
  std::sort(nearest.begin(), nearest.end());
  // Index n/2 is the upper middle: four corners whose nearest distances sort to 9, 10, 10, 12 give
  // 10.
  return nearest[nearest.size() / 2];
}

int refine_half_window(double median_spacing, std::size_t corner_count) {
  // Zero, negative, NaN or infinite spacing, or fewer than two corners, fall back to the smallest
  // window.
  if (corner_count < 2 || !std::isfinite(median_spacing) || !(median_spacing > 0)) return kMinRefineHalfWindow;
  // Example: a spacing of 30 gives 7.5, rounded to 8; a spacing of 100 gives 25, later capped at
  // 21.
  const double scaled = std::round(kRefineWindowShareOfSpacing * median_spacing);  // halves away from zero
  const double saturated = std::clamp(scaled, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                      static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  const auto v = static_cast<std::int32_t>(saturated);
  // Any rounded value below 8 returns the floor of 7, so a spacing of 28 (giving 7) and one of 10
  // (giving 3) both yield 7.
  if (v < 8) return kMinRefineHalfWindow;
  return std::min<std::int32_t>(v, kMaxRefineHalfWindow);
}

}  // namespace calib
