#pragma once
// Where a detected chessboard sits in a picture: the bounding box of its
// corners, its middle, and the picture size. Used by the chessboard check
// and by automatic positioning.

#include <cstdint>
#include <optional>
#include <span>

#include "calib/corners.h"

namespace station {

struct CornerBounds {
  double centre_x = 0;  // (min_x + max_x) / 2
  double centre_y = 0;  // (min_y + max_y) / 2
  double width = 0;     // of the picture
  double height = 0;
  double min_x = 0;
  double min_y = 0;
  double max_x = 0;
  double max_y = 0;
};

// None for no corners or a picture side of 0. A NaN coordinate never
// replaces an extreme; only a list of NaNs leaves one NaN.
std::optional<CornerBounds> corner_bounds(std::span<const calib::Point2> corners, std::uint32_t width,
                                          std::uint32_t height);

// The smallest distance from the corners to the picture's border; a NaN
// side gives way to the others.
double edge_margin(const CornerBounds& bounds);

}  // namespace station
