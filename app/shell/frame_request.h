#pragma once
// The kvzframe scheme: live JPEG frames, KVZR depth renders and KVZP point
// clouds for the page, one request at a time on a blocking-pool thread.
// Path "/{sessionId}/{streamId}[/…]" with t, options and palette, or
// "/{sessionId}/pointcloud[/…]" with frame, decimation, minimum and maximum.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/live_frame_ops.h"

namespace shell {

struct FrameResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

// The pieces of a request URL: the path (without query and fragment) and the
// raw query text, absent when the URL has no "?".
struct FrameUrl {
  std::string path;
  std::optional<std::string> raw_query;
};

// Splits "scheme://authority/path?query#fragment"; a text without "://" is
// all path.
FrameUrl split_frame_url(std::string_view url);
// The full-URL check before the query is read: fails (with the reason) on a
// URL without "scheme://" or with blanks or control characters, which no web
// view sends.
std::expected<void, std::string> check_frame_url(std::string_view url);

// application/x-www-form-urlencoded: pairs split at "&", empty pairs skipped,
// key and value split at the first "=", "+" a blank, percent escapes decoded
// (a malformed escape stays as written, bytes that are not UTF-8 become
// U+FFFD); the last value of a repeated key wins.
std::map<std::string, std::string> form_query_map(std::string_view raw_query);

// The value of the first piece whose key is exactly "t", undecoded; "" when none.
std::string raw_token(std::string_view raw_query);

// A decimal unsigned 32-bit number with an optional leading "+".
std::optional<std::uint32_t> parse_u32_text(std::string_view text);

// Answers one request of the scheme.
FrameResponse serve_frame_request(LiveFrameOps& live, std::string_view url);

}  // namespace shell
