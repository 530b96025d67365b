#pragma once
// The chessboard pattern as the operator writes it: "8x6", inner-corner
// columns x rows.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace station {

inline constexpr std::string_view kInvalidPattern = "invalid_pattern";
// Larger boards would only feed the detector a huge corner buffer; the
// station's boards are far smaller.
inline constexpr std::uint64_t kMaxPatternCount = 64;

struct ChessboardPattern {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};

// Split at the first lowercase "x"; each side unsigned decimal with an
// optional "+"; each count 2..64. The error is the operator's message (code
// invalid_pattern).
std::expected<ChessboardPattern, std::string> parse_chessboard_pattern(std::string_view text);

}  // namespace station
