/*
 * Checks what the page bridge posts before anything is dispatched. random_key makes the
 * per-process key that the page must echo. parse_page_message reads the envelope line, compares
 * that key without an early exit and builds a PageCall. on_origin tests whether an address lies on
 * a given origin. A message with the right key always becomes a call, even when its arguments
 * cannot be parsed, so the caller can still answer it.
 */
#include "app/linux_webview/page_message.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "base/result.h"

namespace webview {

std::string random_key() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted, so the loop keeps going
  // until all 16 are filled; a zero return or any other error fails the invariant.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    LQ_INVARIANT(n > 0);
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

namespace {

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are ORed over every byte, so the time taken does not depend on where the first
  // mismatch is; only a length mismatch returns early.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::expected<PageCall, std::string> parse_page_message(std::string_view text, std::string_view key) {
  // JSON text from JSON.stringify holds no raw line feed, so the first one
  // ends the envelope.
  const std::size_t line_end = text.find('\n');
  const std::string_view head = text.substr(0, line_end);
  auto parsed = base::json::parse_strict(head, kMaxPageMessageDepth);
  if (!parsed) return std::unexpected("malformed message: " + parsed.error().message);
  const base::json::Value& message = *parsed;
  if (!message.is_object()) return std::unexpected(std::string("malformed message: not an object"));
  auto sent_key = base::json::string_field(message, "key");
  // A wrong or missing key gets "wrong key" whatever the other fields hold, because the key is
  // checked before doc, id and cmd are read.
  if (!sent_key || !constant_time_equal(*sent_key, key)) return std::unexpected(std::string("wrong key"));
  auto document = base::json::string_field(message, "doc");
  if (!document) return std::unexpected("malformed message: " + document.error().message);
  auto id = base::json::u64_field(message, "id");
  if (!id) return std::unexpected("malformed message: " + id.error().message);
  auto command = base::json::string_field(message, "cmd");
  if (!command) return std::unexpected("malformed message: " + command.error().message);
  PageCall call{.id = *id, .command = std::move(*command), .args = base::json::Value::object(),
                .document = std::move(*document)};
  if (line_end == std::string_view::npos) return call;
  auto args = base::json::parse_strict(text.substr(line_end + 1), kMaxPageMessageDepth);
  if (!args) {
    call.args_error = std::move(args.error().message);
  } else if (!args->is_null()) {
    call.args = std::move(*args);
  }
  return call;
}

bool on_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace webview
