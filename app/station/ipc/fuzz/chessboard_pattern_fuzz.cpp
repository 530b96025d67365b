// Random pattern texts through the pattern reader: every text is refused
// with one of its messages or read as two counts within 2..64 that the text
// spells (digits after an optional "+", split at the first "x").

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/station/ipc/chessboard_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pattern = station::parse_chessboard_pattern(text);
  if (!pattern) {
    const std::string& error = pattern.error();
    if (error.find(text) == std::string::npos) std::abort();  // the message quotes the whole text
    return 0;
  }
  if (pattern->cols < 2 || pattern->rows < 2 || pattern->cols > station::kMaxPatternCount ||
      pattern->rows > station::kMaxPatternCount) {
    std::abort();
  }
  const auto split = text.find('x');
  if (split == std::string_view::npos) std::abort();
  const auto value = [](std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint64_t n = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') std::abort();
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (n > 1000) n = 1000;  // bounded: only small counts are accepted
    }
    return n;
  };
  if (value(text.substr(0, split)) != pattern->cols || value(text.substr(split + 1)) != pattern->rows) std::abort();
  return 0;
}
