// Texts into the interface records' fixed char fields: cut to fit, always
// NUL-terminated, the rest NUL-padded. Device and sysfs texts go only this
// way, never through a format string.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kvz {

template <std::size_t N>
void copy_text_field(char (&field)[N], std::string_view text) {
  static_assert(N > 0);
  const std::size_t length = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, N - length);
}

}  // namespace kvz
