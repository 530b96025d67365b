#include "app/linux_webview/page_message.h"

#include <gtest/gtest.h>

namespace webview {
namespace {

// What the bridge posts: the envelope on the first line, the arguments'
// JSON after it (absent: none).
TEST(PageMessage, AcceptsOnlyWellFormedMessagesWithTheKey) {
  const std::string key = "00112233445566778899aabbccddeeff";
  const std::string head = R"({"key":")" + key + R"(","doc":"d1",)";
  struct Case {
    std::string text;
    std::string expected;  // "cmd/id/doc/args" or "cmd/id/doc/!args error" or the refusal
  };
  const Case cases[] = {
      {head + R"("id":5,"cmd":"echo"})" + "\n" + R"({"a":1})", "echo/5/d1/{\"a\":1}"},
      {head + R"("id":6,"cmd":"echo"})", "echo/6/d1/{}"},
      {head + R"("id":6,"cmd":"echo"})" + "\nnull", "echo/6/d1/{}"},
      {head + R"("id":6,"cmd":"echo"})" + "\n[1,\"\\n\"]", "echo/6/d1/[1,\"\\n\"]"},
      {R"({"key":"00112233445566778899aabbccddeefe","doc":"d1","id":1,"cmd":"echo"})", "wrong key"},
      {R"({"doc":"d1","id":1,"cmd":"echo"})", "wrong key"},
      {R"({"key":")" + key + R"(","id":1,"cmd":"echo"})", "malformed message: missing field `doc`"},
      {head + R"("cmd":"echo"})", "malformed message: missing field `id`"},
      {head + R"("id":1,"cmd":7})", "malformed message: invalid type: integer `7`, expected a string"},
      {R"({"key":")" + key + R"(","key":")" + key + R"(","doc":"d1","id":1,"cmd":"x"})",
       "malformed message: duplicate field `key`"},
      {"[1]", "malformed message: not an object"},
      // The arguments are read apart from the envelope: a keyed call whose
      // arguments cannot be read is still a call, answered with the error.
      {head + R"("id":7,"cmd":"echo"})" + "\n{\"a\":1", "echo/7/d1/!syntax error"},
      {head + R"("id":7,"cmd":"echo"})" + "\n{\"a\":\"\\ud83d\"}", "echo/7/d1/!surrogate"},
      {head + R"("id":7,"cmd":"echo"})" + "\n{\"a\":1,\"a\":2}", "echo/7/d1/!duplicate field `a`"},
  };
  for (const Case& c : cases) {
    auto r = parse_page_message(c.text, key);
    std::string got;
    if (!r) {
      got = r.error();
    } else if (!r->args_error.empty()) {
      // Only the telling part of the parser's text.
      for (const char* part : {"syntax error", "surrogate", "duplicate field `a`"}) {
        if (r->args_error.find(part) != std::string::npos) got = r->command + "/" + std::to_string(r->id) + "/" + r->document + "/!" + part;
      }
      if (got.empty()) got = r->args_error;
    } else {
      got = r->command + "/" + std::to_string(r->id) + "/" + r->document + "/" + r->args.dump();
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// Nesting deeper than the limit is refused while parsing: nothing deeper is
// ever built, copied or printed by recursion on the main thread.
TEST(PageMessage, DeepNestingIsRefusedWhileParsing) {
  const std::string key = "00112233445566778899aabbccddeeff";
  const std::string head = R"({"key":")" + key + R"(","doc":"d1","id":9,"cmd":"echo"})";
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };

  auto at_limit = parse_page_message(head + "\n" + nested(kMaxPageMessageDepth), key);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->args_error, "");

  for (std::size_t depth : {kMaxPageMessageDepth + 1, std::size_t{300000}}) {
    auto deep = parse_page_message(head + "\n" + nested(depth), key);
    ASSERT_TRUE(deep.has_value()) << depth;
    EXPECT_EQ(deep->id, 9u);
    EXPECT_EQ(deep->args_error, "nested deeper than 512 levels") << depth;
  }
  // Without the key, the same text is refused before its arguments are read;
  // an envelope that is itself deep is refused as malformed.
  EXPECT_EQ(parse_page_message(nested(300000), key).error(), "malformed message: nested deeper than 512 levels");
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
