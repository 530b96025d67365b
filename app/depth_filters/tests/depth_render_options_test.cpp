// The readers of the page's render options and palette: the rules both roads
// share, on text (the scheme's query) and on a value (the command's argument).

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "app/depth_filters/depth_render_options.h"

namespace depth {
namespace {

// The eight fields in the order the array form uses. 4294967295 is the largest u32 and 65535 the
// largest u16, so the accepted values sit at the upper edge of each field's type.
constexpr const char* kAll =
    R"("autoRange":true,"minimumDepthMm":300,"maximumDepthMm":4294967295,"spatialFilter":false,)"
    R"("spatialFilterDeltaMm":65535,"holeFilling":true,"holeFillingRadius":2,"holeFillingDeltaMm":30)";

// Doubled braces are literal in an fmt format string, so object("a") gives "{a}".
std::string object(std::string_view body) { return fmt::format("{{{}}}", body); }

// kAll with one key's value replaced.
std::string with(std::string_view key, std::string_view value) {
  std::string text = object(kAll);
  const auto at = text.find(fmt::format("\"{}\":", key));
  // The + 3 skips the key's two quotes and its colon. For with("holeFillingRadius", "-2"), the
  // digit 2 up to the next comma is replaced. Only a scalar value can be swapped this way, because
  // the replacement ends at the first comma or closing brace.
  const auto start = at + key.size() + 3;
  const auto end = text.find_first_of(",}", start);
  return text.replace(start, end - start, value);
}

TEST(DepthRenderOptions, ReadsEveryFieldFromAnObjectOrAnArray) {
  // The same values as an object and as the eight-element array in field order; both must read the
  // same.
  for (const std::string& text : {object(kAll), std::string(R"([true,300,4294967295,false,65535,true,2,30])")}) {
    SCOPED_TRACE(text);
    auto options = parse_depth_render_options(text);
    ASSERT_TRUE(options) << options.error().message;
    EXPECT_TRUE(options->auto_range);
    EXPECT_EQ(options->minimum_depth_mm, 300u);
    EXPECT_EQ(options->maximum_depth_mm, 4294967295u);
    EXPECT_FALSE(options->spatial_filter);
    EXPECT_EQ(options->spatial_filter_delta_mm, 65535);
    EXPECT_TRUE(options->hole_filling);
    EXPECT_EQ(options->hole_filling_radius, 2);
    EXPECT_EQ(options->hole_filling_delta_mm, 30);
  }
}

TEST(DepthRenderOptions, AcceptsAndRefusesAsBothRoadsDo) {
  struct Case {
    std::string text;
    const char* refusal;  // a part of the error text; null when accepted
  };
  // Whitespace around the value and an unknown field holding nested values are accepted. Trailing
  // text, duplicate or missing fields, out-of-range or wrongly typed values, and integral floats
  // such as 1.0 and 1e2 are refused. An empty refusal matches any message, because find("") is 0,
  // so those cases check only that the text is refused.
  const Case cases[] = {
      {" \n\t" + object(kAll) + " \r\n", nullptr},
      {object(std::string(R"("extra":{"deep":[1,{"x":null}]},)") + kAll), nullptr},
      {object(kAll) + " x", "end of input"},
      {object(kAll) + object(kAll), "end of input"},
      {object(std::string(kAll) + R"(,"autoRange":false)"), "duplicate field `autoRange`"},
      {R"({"autoRange":true,"minimumDepthMm":1,"maximumDepthMm":2,"spatialFilter":true,)"
       R"("spatialFilterDeltaMm":1,"holeFilling":true,"holeFillingRadius":1})",
       "missing field `holeFillingDeltaMm`"},
      {with("minimumDepthMm", "-1"), "minimumDepthMm"},
      {with("minimumDepthMm", "1.5"), "minimumDepthMm"},
      {with("minimumDepthMm", "1.0"), "minimumDepthMm"},
      {with("minimumDepthMm", "1e2"), "minimumDepthMm"},
      {with("maximumDepthMm", "4294967296"), "maximumDepthMm"},
      {with("spatialFilterDeltaMm", "65536"), "expected u16"},
      {with("holeFillingRadius", "-2"), "holeFillingRadius"},
      {with("holeFillingDeltaMm", "70000"), "expected u16"},
      {with("autoRange", "\"true\""), "autoRange"},
      {with("spatialFilter", "1"), "spatialFilter"},
      {with("minimumDepthMm", "null"), "minimumDepthMm"},
      {"[true,300,4000,false,20,true,2]", "expected 8 elements"},
      {"[true,300,4000,false,20,true,2,30,1]", "expected 8 elements"},
      {"[true,300,4000,false,70000,true,2,30]", "expected u16"},
      {"5", "expected a map"},
      {"", ""},
      {"{", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto options = parse_depth_render_options(c.text);
    EXPECT_EQ(options.has_value(), c.refusal == nullptr);
    if (!options && c.refusal != nullptr) {
      EXPECT_NE(options.error().message.find(c.refusal), std::string::npos) << options.error().message;
    }
    // The command's reader on the same value agrees.
    if (auto value = base::json::parse_strict(c.text)) {
      EXPECT_EQ(read_depth_render_options(*value).has_value(), c.refusal == nullptr);
    }
  }
}

TEST(DepthPalette, ReadsBytesAndRefusesEverythingElse) {
  // Whitespace around the array is accepted.
  auto palette = parse_depth_palette(" [0, 1, 128, 255] ");
  ASSERT_TRUE(palette);
  EXPECT_EQ(*palette, (Palette{0, 1, 128, 255}));
  EXPECT_EQ(parse_depth_palette("[]").value(), Palette{});
  // Refused: values past 255, negatives, fractions, integral floats, strings, null, nesting,
  // non-arrays, trailing text and an unterminated array.
  for (const char* text : {"[256]", "[-1]", "[1.5]", "[1.0]", "[\"1\"]", "[null]", "[[1]]", "{}", "1", "[1] 2", "[1,"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_depth_palette(text));
  }
}

}  // namespace
}  // namespace depth
