/*
 * Tests for parse_strict and the readers built on it. The parser refuses repeated keys within one
 * object, trailing or truncated text, and nesting past an optional depth limit. as_u32 and the
 * field readers report type and range errors in fixed wording. The writers replace invalid UTF-8
 * with U+FFFD.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

struct ParseCase {
  const char* text;
  // When set, the text must appear somewhere in the error message, not necessarily at its start.
  const char* error;  // nullptr: parses
};

TEST(JsonStrict, ParseRefusesDuplicateKeysAtAnyDepth) {
  const ParseCase cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"outer":{"k":1,"k":1}})", "duplicate field `k`"},
      {R"([{"k":1},{"k":2}])", nullptr},  // the same key in sibling objects is fine
      {R"({"a":{"a":1}})", nullptr},      // and in a nested object
      {R"({"x":[{"y":1,"z":{"y":2}}],"y":3})", nullptr},
      {R"({"a":1} trailing)", "syntax error"},
      {R"({"a":)", "syntax error"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << parsed.error().message;
    }
  }
}

// A set `value` means the read must succeed; otherwise `error` must be the start of the message.
struct U32Case {
  const char* text;
  std::optional<std::uint32_t> value;
  const char* error;
};

TEST(JsonStrict, NestingPastTheLimitIsRefused) {
  struct Case {
    std::string text;
    std::string expected;  // the compact value, or the error
  };
  // The limit is 2: `[[1],{...}]` reaches exactly two levels, and one more level is refused. The
  // 200000-level input gets the same message as three levels.
  const Case cases[] = {
      {"[[1],{\"a\":1}]", "[[1],{\"a\":1}]"},  // two levels: the limit
      {"[[[1]]]", "nested deeper than 2 levels"},
      {"{\"a\":{\"b\":{}}}", "nested deeper than 2 levels"},
      {"[{\"a\":1,\"a\":2}]", "duplicate field `a`"},  // the other checks still hold
      {std::string(200000, '[') + std::string(200000, ']'), "nested deeper than 2 levels"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_strict(c.text, 2);
    // On success the compact dump is compared; on failure the message. substr(0, 40) keeps the
    // report of the huge case short.
    EXPECT_EQ(parsed ? parsed->dump() : parsed.error().message, c.expected) << c.text.substr(0, 40);
  }
}

TEST(JsonStrict, U32AcceptsOnlyIntegersInRange) {
  // 4294967295 is 2^32 − 1, the largest u32, and 4294967296 is one above it. "1e2" counts as
  // floating point even though its value, 100, is whole. 18446744073709551616 is 2^64 and is
  // reported as floating point.
  const U32Case cases[] = {
      {"0", 0u, nullptr},
      {"4294967295", 4294967295u, nullptr},
      {"4294967296", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {"-1", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {"3.0", std::nullopt, "invalid type: floating point `3.0`, expected u32"},
      {"1e2", std::nullopt, "invalid type: floating point `100.0`, expected u32"},
      {"2.5", std::nullopt, "invalid type: floating point `2.5`, expected u32"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected u32"},
      {"\"7\"", std::nullopt, "invalid type: string \"7\", expected u32"},
      {"null", std::nullopt, "invalid type: null, expected u32"},
      {"[1]", std::nullopt, "invalid type: sequence, expected u32"},
      {"18446744073709551616", std::nullopt, "invalid type: floating point"},
  };
  for (const auto& c : cases) {
    auto value = parse_strict(c.text);
    // Every text here parses; only as_u32 is allowed to fail.
    ASSERT_TRUE(value.has_value()) << c.text;
    auto read = as_u32(*value);
    if (c.value) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, *c.value);
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      // rfind with position 0 finds a match only at the start, so this is a prefix test. For the
      // 2^64 case only "invalid type: floating point" is fixed.
      EXPECT_EQ(read.error().message.rfind(c.error, 0), 0u) << c.text << " -> " << read.error().message;
    }
  }
}

TEST(JsonStrict, FieldReadersNameTheField) {
  // For the optional reader, both null ("maybe") and a missing key ("absent") give nullopt. A
  // required reader names the missing key. A value of the wrong type names the expected type.
  auto object = parse_strict(R"({"width":640,"name":"cam","flag":1,"maybe":null})").value();
  EXPECT_EQ(u32_field(object, "width").value(), 640u);
  EXPECT_EQ(string_field(object, "name").value(), "cam");
  EXPECT_EQ(u32_field(object, "height").error().message, "missing field `height`");
  EXPECT_EQ(bool_field(object, "flag").error().message, "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(optional_u32_field(object, "maybe").value(), std::nullopt);
  EXPECT_EQ(optional_u32_field(object, "absent").value(), std::nullopt);
  EXPECT_EQ(optional_string_field(object, "width").error().message,
            "invalid type: integer `640`, expected a string");
  auto not_object = parse_strict("[1,2]").value();
  // Field readers on a non-object fail before looking up any key.
  EXPECT_EQ(u32_field(not_object, "width").error().message, "invalid type: sequence, expected a map");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  Ordered record;
  // Each of \xff and \xfe is a separate invalid byte, so each becomes its own EF BF BD.
  record["raw"] = std::string("bad \xff\xfe end");
  record["ok"] = "ä";
  // "raw" comes before "ok" in both outputs, so Ordered keeps insertion order, not sorted order.
  // The pretty form indents by two spaces and puts a space after each colon.
  EXPECT_EQ(dump_compact(record), "{\"raw\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\",\"ok\":\"ä\"}");
  EXPECT_EQ(dump_pretty(record), "{\n  \"raw\": \"bad \xEF\xBF\xBD\xEF\xBF\xBD end\",\n  \"ok\": \"ä\"\n}");
}

}  // namespace
}  // namespace base::json
