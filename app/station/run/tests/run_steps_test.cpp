// The pattern, the picture classification and the stop-aware wait.

#include <gtest/gtest.h>

#include "app/station/run/run_steps.h"
#include "base/clock.h"

namespace station {
namespace {

TEST(CalibrationPattern, SpellingsAndRefusals) {
  // Accepted separators are x, X, * and the multiplication sign, with an optional leading plus and
  // spaces around both numbers.
  for (const char* text : {"8x6", "8X6", "8*6", "8\u00d76", "+8x6", " 8 x 6 "}) {
    auto pattern = parse_calibration_pattern(text);
    ASSERT_TRUE(pattern) << text << ": " << pattern.error();
    EXPECT_EQ(pattern->cols, 8u) << text;
    EXPECT_EQ(pattern->rows, 6u) << text;
  }
  struct Case {
    const char* text;
    std::string error;
  };
  // The text splits at the first separator, so "8x6x2" fails on the row count '6x2'; a minus sign
  // or a bare plus is not an integer, and a text with no separator gets the format message.
  const Case refused[] = {
      {"8x6x2", "[calibration].pattern has a non-integer row count: '6x2' (should look like 8x6)"},
      {"x6", "[calibration].pattern has a non-integer column count: '' (should look like 8x6)"},
      {"8-6", "[calibration].pattern should be `<cols>x<rows>` (e.g. 8x6), got '8-6'"},
      {"8x-6", "[calibration].pattern has a non-integer row count: '-6' (should look like 8x6)"},
      {"+x6", "[calibration].pattern has a non-integer column count: '+' (should look like 8x6)"},
  };
  for (const Case& c : refused) {
    auto pattern = parse_calibration_pattern(c.text);
    ASSERT_FALSE(pattern) << c.text;
    EXPECT_EQ(pattern.error(), c.error);
  }
  auto thin = parse_calibration_pattern("1x6");
  ASSERT_FALSE(thin);
  EXPECT_TRUE(thin.error().starts_with("[calibration].pattern '1x6' does not form a chessboard: ")) << thin.error();
  EXPECT_GT(thin.error().size(), std::string("[calibration].pattern '1x6' does not form a chessboard: ").size());
}

TEST(StationImage, ClassifiesByHeader) {
  using Bytes = std::vector<std::uint8_t>;
  auto classify = [](Bytes bytes, std::string_view eye = "left eye") {
    return classify_station_image(station_frame::Image{std::move(bytes)}, eye);
  };
  // A three-byte JPEG start is enough to pass, and the bytes are kept as they came (size 3).
  auto jpeg = classify({0xFF, 0xD8, 0xFF});
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->extension, "jpg");
  EXPECT_EQ(jpeg->bytes.size(), 3u);
  auto png = classify({0x89, 0x50, 0x4E, 0x47, 0x0D});
  ASSERT_TRUE(png);
  EXPECT_EQ(png->extension, "png");
  // Both truncated headers and the empty buffer give the same message, naming the eye passed in.
  for (const Bytes& bad : {Bytes{0x89, 0x50, 0x4E}, Bytes{0xFF, 0xD8}, Bytes{}}) {
    auto refused = classify(bad, "right eye");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the right eye frame is neither a whole JPEG nor a PNG (bad byte header):calibration "
                               "accepts only these two whole-frame bitmaps");
  }
  // A depth frame is refused before any header check.
  auto depth = classify_station_image(station_frame::DepthMap{}, "left eye");
  ASSERT_FALSE(depth);
  EXPECT_EQ(depth.error(), "the left eye returned a depth frame: calibration needs whole left/right images, not depth");
}

TEST(WaitUnlessStopped, SlicesAndStops) {
  base::ManualClock clock;
  std::atomic<bool> cancel{false};
  const auto start = clock.monotonic_now();
  // On the manual clock a completed wait moves time forward by exactly the requested 60 ms and
  // returns true.
  EXPECT_TRUE(wait_unless_stopped(cancel, clock, std::chrono::milliseconds(60)));
  EXPECT_EQ(clock.monotonic_now() - start, std::chrono::milliseconds(60));
  // A zero wait still reports not stopped while cancel is false.
  EXPECT_TRUE(wait_unless_stopped(cancel, clock, std::chrono::nanoseconds(0)));
  cancel = true;
  EXPECT_FALSE(wait_unless_stopped(cancel, clock, std::chrono::nanoseconds(0)));
  EXPECT_FALSE(wait_unless_stopped(cancel, clock, std::chrono::seconds(5)));
  EXPECT_EQ(clock.monotonic_now() - start, std::chrono::milliseconds(60));
}

TEST(UnixNowSeconds, ZeroBefore1970) {
  // A system time before the Unix epoch is reported as 0, not a negative value.
  const base::ManualClock before(std::chrono::system_clock::time_point(-std::chrono::seconds(5)));
  EXPECT_EQ(unix_now_seconds(before), 0u);
  const base::ManualClock after(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ(unix_now_seconds(after), 1700000000u);
}

}  // namespace
}  // namespace station
