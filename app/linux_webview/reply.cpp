/*
 * Builds the text a reply travels as. reply_envelope wraps the command's JSON, a bytes marker or
 * the error JSON into one envelope, then escapes U+2028 and U+2029 in it. base64_encode turns a
 * byte reply's bytes into the text sent beside that envelope.
 */
#include "app/linux_webview/reply.h"

#include "base/json.h"
#include "base/overloaded.h"

namespace webview {

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes: 5 bytes give (5+2)/3*4 = 8 characters, that
  // is one full group plus one padded group.
  out.resize((size + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (const std::size_t rest = size - i; rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

void escape_line_separators(std::string& json) {
  // U+2028 is E2 80 A8, U+2029 is E2 80 A9.
  std::size_t pos = json.find("\xE2\x80");
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(json.size() + 16);
  std::size_t from = 0;
  for (; pos != std::string::npos; pos = json.find("\xE2\x80", pos + 1)) {
    // A lead pair at the very end has no third byte, so it cannot start either separator.
    if (pos + 2 >= json.size()) break;
    const unsigned char third = static_cast<unsigned char>(json[pos + 2]);
    if (third != 0xA8 && third != 0xA9) continue;
    out.append(json, from, pos - from);
    out += third == 0xA8 ? "\\u2028" : "\\u2029";
    from = pos + 3;
    // Moves past the three-byte sequence; the loop's pos + 1 then resumes the search right after
    // it.
    pos += 2;
  }
  out.append(json, from);
  json = std::move(out);
}

std::string json_string(std::string_view text) { return base::json::dump_compact(base::json::Value(std::string(text))); }

std::string reply_envelope(const Reply& reply) {
  std::string out = std::visit(
      base::Overloaded{
          [](const JsonReply& r) { return "{\"ok\":true,\"value\":" + r.json + "}"; },
          [](const BytesReply&) { return std::string(R"({"ok":true,"bytes":true})"); },
          [](const ErrorReply& r) { return "{\"ok\":false,\"error\":" + r.json + "}"; },
      },
      reply);
  escape_line_separators(out);
  return out;
}

}  // namespace webview
