/*
 * Checks URL parsing for the custom schemes and the one-shot SchemeResponder. parse_url lowercases
 * the scheme, percent-decodes each path segment separately, and splits the query into ordered
 * pairs with + read as a space. A SchemeResponder sends one response to its sink from any thread,
 * and a 500 when dropped unanswered.
 */
#include "app/linux_webview/scheme.h"

#include <gtest/gtest.h>

#include <thread>

namespace webview {
namespace {

TEST(SchemeUrl, SplitsAndDecodesPathAndQuery) {
  // %2F is decoded after the path is split, so path reads /12/3/1 while segments keep 12/3 as one
  // segment. The fragment is dropped, and t=44 is query[0].
  auto url = parse_url("KVZFrame://localhost/12%2F3/1?t=44&options=%7B%22a%22%3A1%7D&palette=%5B1%2C2%5D&x=a+b#frag");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->scheme, "kvzframe");
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->path, "/12/3/1");
  EXPECT_EQ(url->segments, (std::vector<std::string>{"12/3", "1"}));  // an encoded slash stays inside its segment
  ASSERT_EQ(url->query.size(), 4u);
  EXPECT_EQ(url->query[1].second, R"({"a":1})");
  EXPECT_EQ(url->query[2].second, "[1,2]");
  EXPECT_EQ(url->query[3].second, "a b");

  // query() returns the value for the named key, or nullopt when the key is absent.
  SchemeRequest request{.method = "GET", .url = "", .parsed = *url};
  EXPECT_EQ(request.query("t"), "44");
  EXPECT_EQ(request.query("missing"), std::nullopt);
}

TEST(SchemeUrl, EdgeCases) {
  struct Case {
    const char* url;
    std::string path_or_error;
  };
  const Case cases[] = {
      {"lq://localhost", "/"},
      {"lq://localhost/", "/"},
      {"lq://localhost//a//b/", "//a//b/"},
      {"lq://localhost/a%zz", "invalid percent escape in `/a%zz`"},
      {"lq://localhost/a%2", "truncated percent escape in `/a%2`"},
      {"localhost/a", "not an absolute URL: `localhost/a`"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    EXPECT_EQ(url ? url->path : url.error(), c.path_or_error) << c.url;
  }
  // A key without = gets an empty value, and an empty key is kept as well, both in their original
  // order.
  auto url = parse_url("lq://h/p?a&=v&b=");
  ASSERT_TRUE(url.has_value());
  ASSERT_EQ(url->query.size(), 3u);
  EXPECT_EQ(url->query[0], (std::pair<std::string, std::string>{"a", ""}));
  EXPECT_EQ(url->query[1], (std::pair<std::string, std::string>{"", "v"}));
}

// Records responses without a lock; the test reads them only after the worker thread is joined.
class RecordingSink final : public SchemeSink {
 public:
  void finish(SchemeResponse response) override { responses.push_back(std::move(response)); }
  std::vector<SchemeResponse> responses;
};

TEST(SchemeResponder, AnswersOnceFromAnyThreadAndDroppedAnswers500) {
  auto sink = std::make_shared<RecordingSink>();
  SchemeResponder responder(sink);
  std::thread([r = std::move(responder)]() mutable {
    r.respond(SchemeResponse{.status = 410, .headers = {{"Content-Type", "application/json"}}, .body = {'{', '}'}});
  }).join();
  { SchemeResponder dropped(sink); }
  ASSERT_EQ(sink->responses.size(), 2u);
  EXPECT_EQ(sink->responses[0].status, 410);
  // header_value finds the header even though the lookup name differs in case from the stored one.
  EXPECT_EQ(header_value(sink->responses[0].headers, "content-type"), "application/json");
  EXPECT_EQ(sink->responses[1].status, 500);
  EXPECT_EQ(status_reason(410), "Gone");
}

}  // namespace
}  // namespace webview
