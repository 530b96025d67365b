#pragma once
// The chessboard check's answer (ChessboardDetection) from the corners the
// detector found.

#include <cstdint>
#include <span>

#include "app/station/ipc/chessboard_pattern.h"
#include "app/station/ipc/entry.h"
#include "calib/corners.h"

namespace station {

// {"center", "corners", "image", "margin_px", "ok", "pattern"}, every
// non-finite number null; chessboard_not_found when the corners give no
// bounds.
StationAnswer chessboard_detection(const ChessboardPattern& pattern, std::uint32_t width, std::uint32_t height,
                                   std::span<const calib::Point2> corners);

}  // namespace station
