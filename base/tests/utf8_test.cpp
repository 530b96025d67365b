/*
 * Tests for the UTF-8 helpers. The sanitiser must replace each maximal invalid subpart with
 * U+FFFD, and its output must always validate. The prefix length must never end inside a
 * multi-byte sequence.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8, SanitizeReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  // The UTF-8 encoding of U+FFFD.
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"日本", "日本"},
      {"a\xff" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                 // overlong: each byte on its own
      {"\xE2\x82", R},                     // truncated sequence: one replacement
      {"\xE2\x82x", R + "x"},
      {"\xED\xA0\x80", R + R + R},         // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R}, // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.in)));
  }
}

TEST(Utf8, PrefixNeverEndsInsideASequence) {
  EXPECT_EQ(utf8_prefix_length("abcdef", 3), 3u);
  EXPECT_EQ(utf8_prefix_length("ab", 15), 2u);
  // "a日本" is 7 bytes. Byte 2 falls inside 日, so the length steps back to 1.
  EXPECT_EQ(utf8_prefix_length("a日本", 2), 1u);  // 日 is 3 bytes
  EXPECT_EQ(utf8_prefix_length("a日本", 4), 4u);
  EXPECT_EQ(utf8_prefix_length("a日本", 5), 4u);
}

}  // namespace
}  // namespace base
