#pragma once
// What a command answers: JSON, raw bytes, or an error value (a JSON object
// such as a command error record, or a text). Replies travel to the page as
// one JSON envelope, built on the answering thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace webview {

struct JsonReply {
  std::string json;  // compact JSON text of any value
};
struct BytesReply {
  std::vector<std::uint8_t> bytes;
};
struct ErrorReply {
  std::string json;  // compact JSON text of an object or a string
};
using Reply = std::variant<JsonReply, BytesReply, ErrorReply>;

// {"ok":true,"value":…}, {"ok":true,"bytes":true} or {"ok":false,"error":…}.
// U+2028 and U+2029 are escaped so the text is safe wherever script source
// could see it. A byte reply's bytes travel beside it, in base64.
std::string reply_envelope(const Reply& reply);

// Standard alphabet with padding.
std::string base64_encode(const std::uint8_t* data, std::size_t size);

// Replaces the raw line and paragraph separators of UTF-8 JSON text with
// their \u escapes. They can only stand inside JSON strings, where the
// escape means the same character.
void escape_line_separators(std::string& json);

// A JSON string holding `text` (invalid UTF-8 becomes U+FFFD).
std::string json_string(std::string_view text);

}  // namespace webview
