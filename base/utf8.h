#pragma once
// Every text that enters a record is valid UTF-8: bytes from devices, file
// names and child processes are sanitised once, where they come in.

#include <string>
#include <string_view>

namespace base {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid subsequence with U+FFFD (the Unicode
// "substitution of maximal subparts" practice, as most decoders do).
std::string sanitize_utf8(std::string_view bytes);

// Length of the longest prefix of `bytes` not longer than `max_bytes` that
// does not end inside a multi-byte sequence.
std::size_t utf8_prefix_length(std::string_view bytes, std::size_t max_bytes);

// The text in double quotes, as logs and refusals show a value: \" and \\;
// \t, \r, \n and \0 by name; any other control character as \u{hex} in lower
// case; each byte that is not part of valid UTF-8 as \xNN in upper case.
// Valid non-ASCII text stays as it is.
std::string debug_quoted(std::string_view text);

}  // namespace base
