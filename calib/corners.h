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
// spacing. The window must stay inside the corner's own four squares: on a
// tilted board or one seen in perspective the local spacing falls well below
// the median, and a window of half the median reaches the neighbouring
// corners, whose gradients pull cornerSubPix off by pixels. A quarter keeps
// the window clear of the neighbours even where the local spacing is only
// half the median. The floor of 7 keeps that true for spacings above about
// 28 px; smaller boards fall below the calibration's minimum pitch anyway.
inline constexpr double kRefineWindowShareOfSpacing = 0.25;
inline constexpr int kMinRefineHalfWindow = 7;
inline constexpr int kMaxRefineHalfWindow = 21;

// Median of every corner's distance to its nearest other corner (the upper
// middle value for an even count); +inf for fewer than two corners.
double median_nearest_neighbour_spacing(std::span<const Point2> corners);

// The half window h of cornerSubPix for a median spacing: 7..21.
int refine_half_window(double median_spacing, std::size_t corner_count);

}  // namespace calib
