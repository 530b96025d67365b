#pragma once
// Checks on what arrives from a page before anything is dispatched: the
// sender's per-process key, the sending view's origin, the message shape.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "app/linux_webview/command.h"

namespace webview {

// 32 lower-case hexadecimal digits from getrandom(2). Aborts when the
// kernel gives no randomness: a guessable key would leave the bridge open.
std::string random_key();

// How deep a page message may nest its arrays and objects.
inline constexpr std::size_t kMaxPageMessageDepth = 512;

// Parses what the bridge posts: the envelope {"key":"…","doc":"…","id":N,
// "cmd":"…"} on the first line, then the arguments' JSON (absent: none)
// after a line feed, and checks the key in constant time. The envelope is
// read first and alone: a message that fails it is refused (the error texts
// name the refusal); a keyed call whose arguments cannot be read comes back
// with `args_error` set, so it is answered rather than left waiting.
std::expected<PageCall, std::string> parse_page_message(std::string_view text, std::string_view key);

// True when `uri` is on `origin` ("scheme://host"): same scheme, same host,
// then the end, a '/', '?' or '#'.
bool on_origin(std::string_view uri, std::string_view origin);

}  // namespace webview
