#pragma once
// Checks on what arrives from a page before anything is dispatched: the
// sender's per-process key, the sending view's origin, the message shape.

#include <expected>
#include <string>
#include <string_view>

#include "app/linux_webview/command.h"

namespace webview {

// 32 lower-case hexadecimal digits from getrandom(2). Aborts when the
// kernel gives no randomness: a guessable key would leave the bridge open.
std::string random_key();

// Parses {"key":"…","id":N,"cmd":"…","args":{…}} and checks the key (in
// constant time). The error texts name the refusal.
std::expected<PageCall, std::string> parse_page_message(std::string_view text, std::string_view key);

// True when `uri` is on `origin` ("scheme://host"): same scheme, same host,
// then the end, a '/', '?' or '#'.
bool on_origin(std::string_view uri, std::string_view origin);

}  // namespace webview
