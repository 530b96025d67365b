/*
 * Decodes scheme URLs and answers requests: percent_decode undoes %XX escapes, parse_url splits a
 * URL into scheme, host, decoded path, segments and form-decoded query pairs, and the lookups
 * return the first match. A SchemeResponder holds a request's sink until it answers. Responding,
 * assigning over it and destroying it all clear the pointer, so the sink's finish is reached at
 * most once per responder.
 */
#include "app/linux_webview/scheme.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/result.h"

namespace webview {
namespace {

// Value of one hex digit in either case, or -1 so the caller can reject the escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Casts to unsigned char because std::tolower on a negative char is undefined.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::expected<std::string, std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // An escape needs two characters after '%': with "%4" at the end, i + 2 equals the size, so
      // decoding fails rather than reading past the text.
      if (i + 2 >= text.size()) return std::unexpected(fmt::format("truncated percent escape in `{}`", text));
      const int a = hex_digit(text[i + 1]);
      const int b = hex_digit(text[i + 2]);
      if (a < 0 || b < 0) return std::unexpected(fmt::format("invalid percent escape in `{}`", text));
      // For "%2F", a = 2 and b = 15, giving byte 47; i then skips both digits.
      out.push_back(static_cast<char>(a * 16 + b));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
  const auto sep = url.find("://");
  // An empty scheme, as in "://x", is refused like a missing separator.
  if (sep == std::string_view::npos || sep == 0) return std::unexpected(fmt::format("not an absolute URL: `{}`", url));
  ParsedUrl out;
  out.scheme.assign(url.substr(0, sep));
  std::ranges::transform(out.scheme, out.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = url.substr(sep + 3);
  // The fragment is cut first, so a '?' inside it never starts a query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  out.host.assign(rest.substr(0, slash));
  // The host keeps its case; with no slash the path is "/" and there are no segments.
  const std::string_view raw_path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  out.path = TRY(percent_decode(raw_path, false));
  // Walks the raw path, so an encoded %2F stays inside its segment. For "/a//b%20c/" the steps
  // yield "a", skip the empty piece between the slashes, yield "b c", and skip the empty piece
  // after the last slash.
  std::size_t start = 1;
  while (start <= raw_path.size()) {
    const auto end = std::min(raw_path.find('/', start), raw_path.size());
    if (end > start) out.segments.push_back(TRY(percent_decode(raw_path.substr(start, end - start), false)));
    start = end + 1;
  }
  // Pairs split at '&'. "&&" yields an empty pair that is skipped, a pair without '=' gets an
  // empty value, and repeated keys are all kept in order. One bad escape fails the whole URL.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key = TRY(percent_decode(pair.substr(0, eq), true));
    std::string value = eq == std::string_view::npos ? std::string() : TRY(percent_decode(pair.substr(eq + 1), true));
    out.query.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::optional<std::string> SchemeRequest::query(std::string_view key) const {
  for (const auto& [k, v] : parsed.query) {
    // Exact, case-sensitive match; the first of repeated keys wins.
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string_view status_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 410: return "Gone";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
  if (this != &other) {
    // Replacing a responder that still holds a request answers that request with 500 first, so it
    // is never left hanging.
    if (sink_) respond(SchemeResponse{.status = 500});
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

SchemeResponder::~SchemeResponder() {
  if (sink_) {
    const std::string text = "scheme handler ended without a response";
    respond(SchemeResponse{.status = 500,
                           .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                           .body = std::vector<std::uint8_t>(text.begin(), text.end())});
  }
}

void SchemeResponder::respond(SchemeResponse response) {
  LQ_INVARIANT(sink_ != nullptr);
  // The sink is taken out before finish runs, so pending() turns false and the destructor will not
  // answer again. The returned shared_ptr keeps the sink alive through the call.
  std::exchange(sink_, nullptr)->finish(std::move(response));
}

}  // namespace webview
