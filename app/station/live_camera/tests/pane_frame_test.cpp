// Pane conversion: whole JPEGs pass, depth members are checked in 64-bit
// geometry, repacked without padding and given their display range.

#include "app/station/live_camera/pane_frame.h"

#include <gtest/gtest.h>

#include <numeric>

#include "calib/testing/encode_jpeg.h"
#include "calib/testing/jpeg_claim.h"

namespace station {
namespace {

using namespace std::chrono_literals;
using station_frame::DepthMap;
using station_frame::Image;

// Writes each value low byte first, as depth_frame reads Depth16Le: 1200 (0x04B0) becomes 0xB0,
// 0x04.
std::vector<std::uint8_t> le_samples(std::initializer_list<std::uint16_t> samples) {
  std::vector<std::uint8_t> out;
  for (const std::uint16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(s));
    out.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return out;
}

// A Depth16Le pane frame; it passes the length check only when the payload has exactly height ×
// stride bytes.
PaneFrame depth(std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::vector<std::uint8_t> payload) {
  return PaneFrame{.payload = std::move(payload),
                   .frame_set_id = "3",
                   .width = width,
                   .height = height,
                   .stride = stride,
                   .format = PaneFormat::Depth16Le};
}

// Width and height stay 0. The small payloads used with this helper have no readable frame header,
// so the header-size check in image_frame does not apply to them.
PaneFrame jpeg(std::vector<std::uint8_t> payload) {
  return PaneFrame{.payload = std::move(payload), .frame_set_id = "3", .format = PaneFormat::Jpeg};
}

// These cases cover each check in turn. Three bytes fail the more-than-three-bytes test. Five
// bytes ending 0x00, 0xD9 fail the end-marker test. Then come format mismatches each way, a zero
// width, and a stride of 5 under the 6 bytes a 3-wide row needs. The last cases are a 7-byte
// payload where 2 rows of stride 4 need 8, and samples that are all 0 or 65535.
TEST(PaneToStationFrame, RefusalsNameThePaneAndTheFault) {
  struct Case {
    StationPane pane;
    PaneFrame frame;
    std::string text;
  };
  const std::vector<Case> cases = {
      {StationPane::Left, jpeg({0xFF, 0xD8, 0xFF}),
       "left eye pane unavailable: what came back is not a whole JPEG frame (3 bytes, missing SOI/EOI); not handing "
       "it to the page as an image"},
      {StationPane::Right, jpeg({0xFF, 0xD8, 0xFF, 0x00, 0xD9}),
       "right eye pane unavailable: what came back is not a whole JPEG frame (5 bytes, missing SOI/EOI); not "
       "handing it to the page as an image"},
      {StationPane::Right, depth(1, 1, 2, {0xFF, 0xD8}),
       "right eye pane unavailable: this pane needs JPEG, the channel gave Depth16Le"},
      {StationPane::Depth, jpeg({0xFF, 0xD8, 0xFF, 0xD9}),
       "depth pane unavailable: this pane needs Depth16, the channel gave Jpeg"},
      {StationPane::Depth, depth(0, 1, 2, {}), "depth pane unavailable: depth member size is zero (0x1)"},
      {StationPane::Depth, depth(3, 1, 5, std::vector<std::uint8_t>(5)),
       "depth pane unavailable: the depth row stride is narrower than one row (stride 5 < 6)"},
      // Twice a width near 2^31 would wrap to 0 in 32 bits and pass.
      {StationPane::Depth, depth(0x80000000u, 1, 0xFFFFFFFFu, {}),
       "depth pane unavailable: the depth row stride is narrower than one row (stride 4294967295 < 4294967296)"},
      // height × stride of 2^32 would wrap to 0 and match the empty payload.
      {StationPane::Depth, depth(2, 0x10000, 0x10000, {}),
       "depth pane unavailable: wrong depth frame length: 2x65536 stride 65536 should be 4294967296 bytes, got 0"},
      {StationPane::Depth, depth(2, 2, 4, std::vector<std::uint8_t>(7, 1)),
       "depth pane unavailable: wrong depth frame length: 2x2 stride 4 should be 8 bytes, got 7"},
      {StationPane::Depth, depth(2, 2, 4, le_samples({0, 65535, 65535, 0})),
       "depth pane unavailable: the whole frame has no valid depth value (both 0 and 65535 mean no measurement)"},
  };
  for (const Case& c : cases) {
    // c is const, so the frame is copied into pane_to_station_frame, which takes PaneFrame by
    // value.
    auto frame = pane_to_station_frame(c.pane, c.frame);
    ASSERT_FALSE(frame) << c.text;
    EXPECT_EQ(frame.error().code(), "frame_unavailable");
    EXPECT_EQ(frame.error().message(), c.text);
  }
}

TEST(PaneToStationFrame, TheSmallestWholeJpegPassesUnchanged) {
  // Four bytes, start and end markers only, is the shortest payload the whole-JPEG test accepts.
  // It carries no frame header, so the size check is skipped.
  auto frame = pane_to_station_frame(StationPane::Left, jpeg({0xFF, 0xD8, 0xFF, 0xD9}));
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(std::get<Image>(*frame).bytes, (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}));
}

// Sets the stream size that a readable JPEG frame header must equal exactly.
PaneFrame jpeg_of_stream(std::vector<std::uint8_t> payload, std::uint32_t width, std::uint32_t height) {
  PaneFrame frame = jpeg(std::move(payload));
  frame.width = width;
  frame.height = height;
  return frame;
}

// The picture of an eye is the size of its stream, or nothing that decodes
// station frames gets it: a few hundred bytes of arithmetic-coded JPEG can
// claim a 13377x13377 colour picture, which the chessboard check decoded
// and handed to OpenCV at that size.
TEST(PaneToStationFrame, APictureMustBeTheSizeOfItsStream) {
  // picture is a real 16x8 grey JPEG. lie is a 16x16 colour JPEG whose header has been made to
  // claim 13377x13377, and the size assertion below keeps it under 1000 bytes.
  const auto picture = calib::testing::encode_jpeg_gray(calib::GrayImage{16, 8, std::vector<std::uint8_t>(128, 90)});
  const auto lie = calib::testing::claiming(
      calib::testing::encode_jpeg_rgb(std::vector<std::uint8_t>(16 * 16 * 3, 120), 16, 16),
      {.width = 13377, .height = 13377, .frame = 0xc9});
  ASSERT_FALSE(picture.empty());
  ASSERT_LT(lie.size(), 1000u);
  struct Case {
    StationPane pane;
    PaneFrame frame;
    std::string error;  // empty: handed on unchanged
  };
  // The 8x16 case shows that width and height are compared in order, so a transposed size is
  // refused too.
  const std::vector<Case> cases = {
      {StationPane::Left, jpeg_of_stream(picture, 16, 8), ""},
      {StationPane::Right, jpeg_of_stream(picture, 16, 8), ""},
      {StationPane::Left, jpeg_of_stream(picture, 8, 16),
       "left eye pane unavailable: the JPEG frame header says 16x8 but the stream is 8x16; not handing on a picture "
       "of another size than its stream"},
      {StationPane::Right, jpeg_of_stream(picture, 640, 400),
       "right eye pane unavailable: the JPEG frame header says 16x8 but the stream is 640x400; not handing on a "
       "picture of another size than its stream"},
      {StationPane::Left, jpeg_of_stream(lie, 640, 400),
       "left eye pane unavailable: the JPEG frame header says 13377x13377 but the stream is 640x400; not handing on "
       "a picture of another size than its stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto frame = pane_to_station_frame(c.pane, c.frame);
    if (c.error.empty()) {
      ASSERT_TRUE(frame) << frame.error().message();
      EXPECT_EQ(std::get<Image>(*frame).bytes, c.frame.payload);
      continue;
    }
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().code(), "frame_unavailable");
    EXPECT_EQ(frame.error().message(), c.error);
  }
}

TEST(PaneToStationFrame, DepthRowsLoseTheirPaddingAndGetTheDisplayRange) {
  struct Case {
    const char* name;
    PaneFrame frame;
    std::vector<std::uint16_t> samples;
    std::uint16_t min, max;
  };
  // With width 3 and stride 8, each row holds 6 sample bytes plus 2 padding bytes (0xAAAA,
  // 0xBBBB), and the padding is dropped. The valid values are 1200, 1300, 1400 and 1250. At 2 %,
  // ceil(0.08) = 1 gives index 0, which is 1200. At 98 %, ceil(3.92) = 4 gives index 3, which is
  // 1400.
  std::vector<std::uint8_t> padded = le_samples({1200, 1300, 1400, 0xAAAA, 0, 65535, 1250, 0xBBBB});
  // When only 1200 is valid, lo equals hi, so the top becomes 1201. For {65534, 1} the ranks pick
  // 1 and 65534. A lone 65534 gets a top of 65535.
  const std::vector<Case> cases = {
      {"padded stride", depth(3, 2, 8, padded), {1200, 1300, 1400, 0, 65535, 1250}, 1200, 1400},
      {"one valid value", depth(2, 2, 4, le_samples({1200, 0, 1200, 65535})), {1200, 0, 1200, 65535}, 1200, 1201},
      {"the extremes that are valid", depth(2, 1, 4, le_samples({65534, 1})), {65534, 1}, 1, 65534},
      {"the top valid value alone", depth(1, 1, 2, le_samples({65534})), {65534}, 65534, 65535},
  };
  for (const Case& c : cases) {
    auto frame = pane_to_station_frame(StationPane::Depth, c.frame);
    ASSERT_TRUE(frame) << c.name << ": " << frame.error().message();
    const auto& map = std::get<DepthMap>(*frame);
    EXPECT_EQ(map.samples, c.samples) << c.name;
    EXPECT_EQ(map.width, c.frame.width) << c.name;
    EXPECT_EQ(map.height, c.frame.height) << c.name;
    EXPECT_EQ(map.range_min, c.min) << c.name;
    EXPECT_EQ(map.range_max, c.max) << c.name;
    EXPECT_EQ(map.reserved, 0) << c.name;
  }
}

// For 1..100, p = 2 gives rank 2 and index 1, which is value 2. p = 0 gives rank 0, clamped up to
// index 0, which is value 1. p = 100 gives rank 100 ≥ n, which is index 99, value 100. For three
// values, p = 50 gives ceil(1.5) = 2, which is index 1, value 20.
TEST(DepthPercentile, NearestRank) {
  std::vector<std::uint16_t> hundred(100);
  std::iota(hundred.begin(), hundred.end(), std::uint16_t{1});
  const std::vector<std::uint16_t> three = {10, 20, 30};
  const std::vector<std::uint16_t> one = {5};
  struct Case {
    const std::vector<std::uint16_t>* values;
    double p;
    std::uint16_t expected;
  };
  for (const Case& c : std::vector<Case>{{&hundred, 2, 2},
                                         {&hundred, 98, 98},
                                         {&hundred, 0, 1},
                                         {&hundred, 100, 100},
                                         {&three, 2, 10},
                                         {&three, 98, 30},
                                         {&three, 50, 20},
                                         {&one, 2, 5},
                                         {&one, 98, 5}}) {
    EXPECT_EQ(depth_percentile(*c.values, c.p), c.expected) << c.values->size() << " values at " << c.p;
  }
}

// 999 999 999 ns has 0 whole seconds and 999 ms after truncation, so it stays "999ms" rather than
// rounding up to a second; 12 s prints as "12.0s".
TEST(FormatWaitTime, MillisecondsBelowASecondThenTenthsOfSeconds) {
  EXPECT_EQ(format_wait_time(0ms), "0ms");
  EXPECT_EQ(format_wait_time(999ms), "999ms");
  EXPECT_EQ(format_wait_time(std::chrono::nanoseconds(999'999'999)), "999ms");
  EXPECT_EQ(format_wait_time(1000ms), "1.0s");
  EXPECT_EQ(format_wait_time(1500ms), "1.5s");
  EXPECT_EQ(format_wait_time(12s), "12.0s");
}

}  // namespace
}  // namespace station
