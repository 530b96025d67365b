/*
 * Maps a pose name to its built-in target index and decides whether a detected board lies in that
 * target's band of the left picture. The edge margin on all four sides is checked first, then the
 * target's own centre test.
 */
#include "app/station/auto_calib/targets.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace station {

std::optional<std::size_t> auto_target_index(std::string_view pose) {
  for (std::size_t i = 0; i < kAutoTargets.size(); ++i) {
    if (kAutoTargets[i].name == pose) return i;
  }
  return std::nullopt;
}

bool in_target_band(const CornerBounds& b, std::size_t target) {
  // Written so that a NaN anywhere fails its comparison: never in band.
  for (const double side : {b.min_x, b.min_y, b.width - b.max_x, b.height - b.max_y}) {
    if (!(side >= kTargetEdgeMarginPx)) return false;
  }
  switch (target) {
    // The centre target allows ±4% of each dimension but never less than 10 px; on a 320x240
    // picture that is ±12.8 px across and ±10 px down, since 0.04 · 240 = 9.6.
    case 0:
      return std::abs(b.centre_x - 0.5 * b.width) <= std::max(0.04 * b.width, 10.0) &&
             std::abs(b.centre_y - 0.5 * b.height) <= std::max(0.04 * b.height, 10.0);
    case 1:
      // up, down, left and right test only their own coordinate; the other may be anywhere once
      // the margin holds.
      return b.centre_y <= 0.32 * b.height;
    case 2:
      return b.centre_y >= 0.68 * b.height;
    case 3:
      return b.centre_x <= 0.32 * b.width;
    case 4:
      return b.centre_x >= 0.68 * b.width;
    default:
      return false;
  }
}

}  // namespace station
