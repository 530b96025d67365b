/*
 * Checks the text encodings used for replies: base64 of byte replies, JSON strings and envelopes
 * with U+2028 and U+2029 escaped, and the content security policy built from frame scheme names.
 */
#include "app/linux_webview/reply.h"

#include <gtest/gtest.h>

#include "app/linux_webview/content_policy.h"

namespace webview {
namespace {

TEST(Reply, Base64MatchesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64_encode(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), out);
  }
}

TEST(Reply, LineSeparatorsAreEscapedOutsideByteReplies) {
  EXPECT_EQ(reply_envelope(JsonReply{json_string("a\u2028b\u2029c")}),
            R"({"ok":true,"value":"a\u2028b\u2029c"})");
  EXPECT_EQ(reply_envelope(ErrorReply{json_string("\u2028")}), R"({"ok":false,"error":"\u2028"})");
  std::string other = json_string("\u20ac\u2027");  // neighbours stay as they are
  escape_line_separators(other);
  EXPECT_EQ(other, "\"\u20ac\u2027\"");
  // Invalid UTF-8 is replaced by U+FFFD, written here as its three UTF-8 bytes, rather than
  // refused.
  EXPECT_EQ(json_string(std::string("bad\xff", 4)), "\"bad\xEF\xBF\xBD\"");
}

TEST(ContentPolicy, AdmitsFrameSchemesOnlyForFetchesAndImages) {
  EXPECT_EQ(content_security_policy({"kvzframe"}),
            "default-src 'self'; connect-src 'self' kvzframe: kvzframe://localhost; "
            "img-src 'self' data: blob: kvzframe: kvzframe://localhost; style-src 'self' 'unsafe-inline'");
}

}  // namespace
}  // namespace webview
