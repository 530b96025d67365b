/*
 * Turns operator text such as "8x6" into inner-corner column and row counts, or into an
 * operator-facing message that quotes the whole text. read_count does the digit work for each
 * side, and parse_chessboard_pattern applies the split and the 2..kMaxPatternCount bounds.
 */
#include "app/station/ipc/chessboard_pattern.h"

#include <optional>

#include <fmt/format.h>

#include "calib/error.h"

namespace station {
namespace {

// Digits only after one optional "+"; not empty; no overflow.
std::optional<std::uint64_t> read_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Overflow guard before the multiply: value * 10 + digit stays within UINT64_MAX exactly when
    // value <= (UINT64_MAX - digit) / 10, so a very long digit run gives none instead of wrapping.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::expected<ChessboardPattern, std::string> parse_chessboard_pattern(std::string_view text) {
  // Only the first x splits: "8x6x2" leaves "6x2" as the row text, which read_count refuses.
  const std::size_t split = text.find('x');
  if (split == std::string_view::npos) {
    return std::unexpected(
        fmt::format("bad chessboard pattern \"{}\": write it as 8x6 (inner corner columns x rows)", text));
  }
  const auto cols = read_count(text.substr(0, split));
  if (!cols) return std::unexpected(fmt::format("the column count in chessboard pattern \"{}\" is not an integer", text));
  const auto rows = read_count(text.substr(split + 1));
  if (!rows) return std::unexpected(fmt::format("the row count in chessboard pattern \"{}\" is not an integer", text));
  // The lower bound is tested first, so "1x100" gets the InvalidBoardPattern message, not the
  // size-limit one.
  if (*cols < 2 || *rows < 2) {
    return std::unexpected(fmt::format("invalid chessboard pattern \"{}\": {}", text,
                                       calib::to_text(calib::InvalidBoardPattern{*cols, *rows})));
  }
  if (*cols > kMaxPatternCount || *rows > kMaxPatternCount) {
    return std::unexpected(fmt::format(
        "invalid chessboard pattern \"{}\": inner corners must be at most {} columns \u00d7 {} rows, got {} \u00d7 {}",
        text, kMaxPatternCount, kMaxPatternCount, *cols, *rows));
  }
  // Narrowed only now, below the bound.
  return ChessboardPattern{static_cast<std::uint32_t>(*cols), static_cast<std::uint32_t>(*rows)};
}

}  // namespace station
