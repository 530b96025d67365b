#pragma once
// Custom URI schemes answered asynchronously. The handler runs on the main
// thread with the request and a SchemeResponder that may be moved to any
// thread (a pool task, typically) and answers exactly once. The response is
// finished on the main thread. A responder destroyed unanswered answers 500.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webview {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;
  std::string path;                                        // percent-decoded, begins with '/'
  std::vector<std::string> segments;                       // the path's non-empty segments, each decoded
  std::vector<std::pair<std::string, std::string>> query;  // form-decoded ('+' is a blank), in order
};

// Splits "scheme://host/path?query#fragment". Fails on a missing "://" or
// a malformed percent escape.
std::expected<ParsedUrl, std::string> parse_url(std::string_view url);
std::expected<std::string, std::string> percent_decode(std::string_view text, bool plus_is_space);

struct SchemeRequest {
  std::string method;  // "GET" when WebKit gives none
  std::string url;
  ParsedUrl parsed;
  Headers headers;
  std::vector<std::uint8_t> body;

  // The first value of a query key, or none.
  std::optional<std::string> query(std::string_view key) const;
};

struct SchemeResponse {
  int status = 200;
  // Every header of the answer, Content-Type included (it also sets the
  // response's MIME type). Nothing is added by the layer.
  Headers headers;
  std::vector<std::uint8_t> body;
};

// "OK", "Not Found", ... for the statuses we answer; "" for others.
std::string_view status_reason(int status);
std::optional<std::string> header_value(const Headers& headers, std::string_view name);  // case-insensitive

class SchemeSink {
 public:
  virtual ~SchemeSink() = default;
  // Thread-safe; called once.
  virtual void finish(SchemeResponse response) = 0;
};

class SchemeResponder {
 public:
  explicit SchemeResponder(std::shared_ptr<SchemeSink> sink) : sink_(std::move(sink)) {}
  SchemeResponder(SchemeResponder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  SchemeResponder& operator=(SchemeResponder&& other) noexcept;
  SchemeResponder(const SchemeResponder&) = delete;
  SchemeResponder& operator=(const SchemeResponder&) = delete;
  ~SchemeResponder();

  bool pending() const { return sink_ != nullptr; }
  // Answering twice is a bug and aborts.
  void respond(SchemeResponse response);

 private:
  std::shared_ptr<SchemeSink> sink_;
};

using SchemeHandler = std::function<void(SchemeRequest request, SchemeResponder responder)>;

struct SchemeOptions {
  // Off: the scheme answers GET and HEAD only; any other method gets 405
  // before the request's body is touched, and `SchemeRequest::body` stays
  // empty. (WebKitGTK 2.50 crashes the process when asked for a Blob or
  // FormData body, so a scheme that turns this on must never be sent one.)
  bool reads_bodies = false;
};

}  // namespace webview
