#include "app/linux_webview/page_message.h"

#include <gtest/gtest.h>

namespace webview {
namespace {

TEST(PageMessage, AcceptsOnlyWellFormedMessagesWithTheKey) {
  const std::string key = "00112233445566778899aabbccddeeff";
  struct Case {
    std::string text;
    std::string expected;  // "cmd/id/args" or the refusal
  };
  const Case cases[] = {
      {R"({"key":")" + key + R"(","id":5,"cmd":"echo","args":{"a":1}})", "echo/5/{\"a\":1}"},
      {R"({"key":")" + key + R"(","id":6,"cmd":"echo"})", "echo/6/{}"},
      {R"({"key":")" + key + R"(","id":6,"cmd":"echo","args":null})", "echo/6/{}"},
      {R"({"key":"00112233445566778899aabbccddeefe","id":1,"cmd":"echo"})", "wrong key"},
      {R"({"id":1,"cmd":"echo"})", "wrong key"},
      {R"({"key":")" + key + R"(","cmd":"echo"})", "malformed message: missing field `id`"},
      {R"({"key":")" + key + R"(","id":1,"cmd":7})",
       "malformed message: invalid type: integer `7`, expected a string"},
      {R"({"key":")" + key + R"(","key":")" + key + R"(","id":1,"cmd":"x"})", "malformed message: duplicate field `key`"},
      {"[1]", "malformed message: not an object"},
  };
  for (const Case& c : cases) {
    auto r = parse_page_message(c.text, key);
    EXPECT_EQ(r ? r->command + "/" + std::to_string(r->id) + "/" + r->args.dump() : r.error(), c.expected) << c.text;
  }
}

TEST(PageMessage, OriginCheckNeedsTheExactSchemeAndHost) {
  const char* origin = "lq://localhost";
  EXPECT_TRUE(on_origin("lq://localhost/index.html", origin));
  EXPECT_TRUE(on_origin("lq://localhost", origin));
  EXPECT_TRUE(on_origin("lq://localhost?x", origin));
  EXPECT_FALSE(on_origin("lq://localhost.evil/index.html", origin));
  EXPECT_FALSE(on_origin("lq://localhostx/", origin));
  EXPECT_FALSE(on_origin("https://localhost/", origin));
  EXPECT_FALSE(on_origin("", origin));
}

TEST(PageMessage, RandomKeysAreHexAndDiffer) {
  const std::string a = random_key();
  const std::string b = random_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace webview
