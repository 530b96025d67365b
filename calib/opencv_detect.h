#pragma once
// Chessboard detection with OpenCV: the classic detector with sub-pixel
// refinement, else the sector-based detector without refinement.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "calib/corners.h"
#include "calib/error.h"
#include "calib/image.h"

namespace calib {

struct DetectOptions {
  // Test and benchmark seam: the refinement half window for a median
  // spacing. Null uses refine_half_window.
  int (*half_window)(double median_spacing, std::size_t corner_count) = nullptr;
};

std::expected<BoardCorners, CalibError> detect_chessboard_opencv(const GrayImage& image, std::uint32_t cols,
                                                                 std::uint32_t rows, DetectOptions options = {});

// Detects the board in independent pictures on all cores (0 threads) or
// the given number; results keep the input order.
std::vector<std::expected<BoardCorners, CalibError>> detect_chessboards_opencv(std::span<const GrayImage* const> images,
                                                                               std::uint32_t cols, std::uint32_t rows,
                                                                               unsigned threads = 0);

}  // namespace calib
