/*
 * UTF-8 checks and repairs built on one decoder, valid_sequence_length. It returns the length of a
 * well-formed sequence, or 0 with the span of the maximal invalid subpart. is_valid_utf8,
 * sanitize_utf8 and debug_quoted all walk their input with it. utf8_prefix_length only steps back
 * over continuation bytes.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstdio>

namespace base {
namespace {

// Length of the valid sequence starting at bytes[i], or 0 when invalid; on
// invalid input `consumed` is the length of the maximal subpart to replace.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t i, std::size_t& consumed) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = at(i);
  // The default of 1 means a bad lead byte, or a bad second byte, replaces just one byte.
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t need;
  // Only the second byte has narrower bounds: E0, ED, F0 and F4 narrow them, and every later byte
  // must be 80–BF.
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Input that ends partway returns 0 with consumed covering the bytes seen. For E2 82 at the
    // end, consumed is 2, so one U+FFFD replaces both bytes.
    if (i + k >= bytes.size()) return 0;
    const std::uint8_t b = at(i + k);
    const bool ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    consumed = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed;
    const std::size_t n = valid_sequence_length(bytes, i, consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view bytes) {
  // Valid input is copied unchanged without the second walk.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed;
    const std::size_t n = valid_sequence_length(bytes, i, consumed);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t utf8_prefix_length(std::string_view bytes, std::size_t max_bytes) {
  if (bytes.size() <= max_bytes) return bytes.size();
  std::size_t end = max_bytes;
  // Step back over continuation bytes so the cut lands on a boundary.
  while (end > 0 && (static_cast<std::uint8_t>(bytes[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  char hex[16];
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      std::size_t consumed = 1;
      const std::size_t length = valid_sequence_length(text, i, consumed);
      if (length == 0) {
        std::snprintf(hex, sizeof hex, "\\x%02X", byte);
        out += hex;
        // Only the single bad byte is escaped; the bytes after it are checked again as new starts,
        // unlike in the sanitiser.
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        // DEL (0x7F) is escaped like the C0 controls.
        if (byte < 0x20 || byte == 0x7F) {
          std::snprintf(hex, sizeof hex, "\\u{%x}", byte);
          out += hex;
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace base
