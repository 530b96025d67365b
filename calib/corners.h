#pragma once
// Chessboard corners as the detector reports them, and the rule that sizes
// the sub-pixel refinement window from the board's own corner spacing.

#include <cstdint>
#include <span>
#include <vector>

namespace calib {

struct Point2 {
  double x = 0;
  double y = 0;
};

// Corner positions in pixels (the centre of the top-left pixel is (0, 0)),
// in OpenCV's board order: rows of the pattern one after another, cols
// corners per row. Never reordered.
struct BoardCorners {
  std::vector<Point2> corners;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};

// The refinement window's half side is this share of the median corner
// spacing: half a square keeps the window on the corner's own four squares
// however the board is tilted, while using as much gradient as it can.
inline constexpr double kRefineWindowShareOfSpacing = 0.5;
inline constexpr int kMinRefineHalfWindow = 7;
inline constexpr int kMaxRefineHalfWindow = 21;

// Median of every corner's distance to its nearest other corner (the upper
// middle value for an even count); +inf for fewer than two corners.
double median_nearest_neighbour_spacing(std::span<const Point2> corners);

// The half window h of cornerSubPix for a median spacing: 7..21.
int refine_half_window(double median_spacing, std::size_t corner_count);

}  // namespace calib
