#pragma once
// The five places automatic calibration steers the board to in the left
// eye's picture, and when a board counts as being there.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "app/station/ipc/corner_bounds.h"

namespace station {

struct AutoTarget {
  std::string_view name;
  double x_fraction = 0;  // where the steering aims, of the picture's width
  double y_fraction = 0;  // and height
};

// Indexes 0..4: center, up, down, left, right. The fractions 0.28 and 0.72
// are aimed at; the band accepts up to 0.32 and from 0.68, so a board that
// overshoots a little is not chased back and forth.
inline constexpr std::array<AutoTarget, 5> kAutoTargets{{{"center", 0.5, 0.5},
                                                         {"up", 0.5, 0.28},
                                                         {"down", 0.5, 0.72},
                                                         {"left", 0.28, 0.5},
                                                         {"right", 0.72, 0.5}}};

// The whole board keeps this many pixels from every edge of the picture.
inline constexpr double kTargetEdgeMarginPx = 20.0;

// The index of a built-in target name; none for any other pose.
std::optional<std::size_t> auto_target_index(std::string_view pose);

// The board sits in the target's part of the picture and keeps the edge
// margin. An index outside 0..4 is never in band.
bool in_target_band(const CornerBounds& bounds, std::size_t target);

}  // namespace station
