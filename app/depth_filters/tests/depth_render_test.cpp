// The depth render as a function of a frame: checks, packing, the spatial
// filter's failure, the display range and its smoothing, colour and the KVZR
// payload.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "app/depth_filters/depth_render.h"

namespace depth {
namespace {

namespace err = shell::depth_error;

// Entry i is (i, 1, 255 - i, 128): its red byte names its index, and no
// entry is the opaque black of an invalid pixel.
Palette test_palette(std::size_t bytes = kPaletteBytes) {
  // Bytes past the 256 entries keep the filler 9. A short palette stops at its last whole entry:
  // with 1023 bytes, entries 0 to 254 are written and bytes 1020 to 1022 stay 9.
  Palette palette(bytes, 9);
  for (std::size_t i = 0; 4 * i + 3 < bytes && i < 256; ++i) {
    palette[4 * i] = static_cast<std::uint8_t>(i);
    palette[4 * i + 1] = 1;
    palette[4 * i + 2] = static_cast<std::uint8_t>(255 - i);
    palette[4 * i + 3] = 128;
  }
  return palette;
}

// A frame of `values`, each row followed by `padding` bytes of 0xAB.
struct TestFrame {
  std::vector<std::uint8_t> bytes;
  DepthFrame frame;
  TestFrame(std::uint32_t width, std::uint32_t height, const std::vector<std::uint16_t>& values,
            std::uint32_t padding = 0) {
    // Each value takes two bytes. Every row's width × 2 bytes are copied over the 0xAB fill, so
    // 0xAB remains only in the padding.
    const std::uint32_t stride = width * 2 + padding;
    bytes.assign(std::size_t{stride} * height, 0xAB);
    for (std::uint32_t y = 0; y < height; ++y) {
      std::memcpy(bytes.data() + std::size_t{y} * stride, values.data() + std::size_t{y} * width, width * 2);
    }
    frame = DepthFrame{width, height, stride, bytes};
  }
};

DepthRenderOptions fixed(std::uint32_t minimum, std::uint32_t maximum) {
  return DepthRenderOptions{.minimum_depth_mm = minimum, .maximum_depth_mm = maximum};
}

DepthRenderOptions automatic(std::uint32_t minimum = 0, std::uint32_t maximum = 0) {
  return DepthRenderOptions{.auto_range = true, .minimum_depth_mm = minimum, .maximum_depth_mm = maximum};
}

// Half the pixels at `near`, half at `far`: 20 × 20.
TestFrame two_planes(std::uint16_t near, std::uint16_t far) {
  std::vector<std::uint16_t> values(400);
  // The top ten rows are `near` and the bottom ten are `far`.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = i < 200 ? near : far;
  return TestFrame(20, 20, values);
}

DisplayRange range_of(const DepthRender& render) { return {render.display_minimum, render.display_maximum}; }

std::array<std::uint8_t, 4> pixel(const DepthRender& render, std::size_t index) {
  std::array<std::uint8_t, 4> out{};
  std::memcpy(out.data(), render.rgba().data() + 4 * index, 4);
  return out;
}

// Turns a result into a string, so one EXPECT_EQ compares a success or an error's text.
std::string error_of(const std::expected<DepthRender, DepthProcessingError>& result) {
  return result ? std::string("rendered") : shell::error_text(result.error());
}

TEST(DepthRender, RefusesShortPalettesAndIgnoresBytesPastTheFirst256Entries) {
  const TestFrame frame(4, 2, {100, 200, 300, 400, 500, 600, 0, 65535});
  DepthRenderScratch scratch;
  // 1023 bytes is one short of 256 × 4. The 1028-byte palette adds a 257th entry, which must leave
  // the payload unchanged.
  EXPECT_EQ(error_of(render_depth_rgba(frame.frame, fixed(100, 600), test_palette(1023), scratch)),
            "depth display palette must contain 256 RGBA entries");
  auto exact = render_depth_rgba(frame.frame, fixed(100, 600), test_palette(1024), scratch);
  auto longer = render_depth_rgba(frame.frame, fixed(100, 600), test_palette(1028), scratch);
  ASSERT_TRUE(exact && longer);
  EXPECT_EQ(exact->payload, longer->payload);
}

TEST(DepthRender, RefusesAFixedRangeOutsideOneTo65535) {
  const TestFrame frame(2, 1, {100, 200});
  // Minimum zero, equal ends, reversed ends and a maximum past 65535 are refused; 1..65535, the
  // widest accepted range, follows.
  const std::pair<std::uint32_t, std::uint32_t> refused[] = {{0, 100}, {100, 100}, {200, 100}, {100, 65536}};
  for (const auto& [minimum, maximum] : refused) {
    DepthRenderScratch scratch;
    EXPECT_EQ(error_of(render_depth_rgba(frame.frame, fixed(minimum, maximum), test_palette(), scratch)),
              "depth display range must satisfy 0 < minimum < maximum <= 65535")
        << minimum << ".." << maximum;
  }
  DepthRenderScratch scratch;
  EXPECT_TRUE(render_depth_rgba(frame.frame, fixed(1, 65535), test_palette(), scratch));
}

TEST(DepthRender, PacksRowsWithoutTheirPaddingAndRefusesShortGeometry) {
  const std::vector<std::uint16_t> values{1000, 1100, 1200, 1300, 1400, 1500};
  const TestFrame packed(3, 2, values);
  // Six bytes of padding make the stride 12 instead of 6. The values are the same, so the payloads
  // must match.
  const TestFrame padded(3, 2, values, 6);
  DepthRenderScratch scratch;
  auto plain = render_depth_rgba(packed.frame, fixed(1000, 1500), test_palette(), scratch);
  auto with_padding = render_depth_rgba(padded.frame, fixed(1000, 1500), test_palette(), scratch);
  ASSERT_TRUE(plain && with_padding);
  EXPECT_EQ(plain->payload, with_padding->payload);

  const std::string geometry = "Depth16 payload does not match its profile stride and geometry";
  const auto bytes = std::span(padded.bytes);
  const DepthFrame wrong[] = {
      {3, 2, 5, bytes},                                  // stride below 2 × width
      {0, 2, 12, bytes},                                 // no width
      {3, 0, 12, bytes},                                 // no height
      {3, 2, 12, bytes.first(23)},                       // payload shorter than stride × height
  };
  for (const auto& frame : wrong) {
    EXPECT_EQ(error_of(render_depth_rgba(frame, fixed(1000, 1500), test_palette(), scratch)), geometry)
        << frame.width << "x" << frame.height << " stride " << frame.stride_bytes << " length " << frame.payload.size();
  }
  // Sizes past what a 64-bit host addresses are refused before anything is
  // read or allocated.
  EXPECT_EQ(error_of(render_depth_rgba(DepthFrame{0x7FFF'FFFF, 0xFFFF'FFFF, 0xFFFF'FFFE, {}}, fixed(1, 2),
                                       test_palette(), scratch)),
            "depth processing geometry overflows this host");
}

TEST(DepthRender, ColoursInvalidPixelsBlackAndTheRangeEndsWithTheEndEntries) {
  // Indexes 0 and 1 are invalid, then the minimum, the maximum, the midpoint, one below, one above
  // and the quarter point. 1500 gives t = 0.5 and 127.5 → 128; 1250 gives 0.25 × 255 = 63.75 → 64.
  const TestFrame frame(8, 1, {0, 65535, 1000, 2000, 1500, 999, 2001, 1250});
  DepthRenderScratch scratch;
  auto render = render_depth_rgba(frame.frame, fixed(1000, 2000), test_palette(), scratch);
  ASSERT_TRUE(render);
  using P = std::array<std::uint8_t, 4>;
  EXPECT_EQ(pixel(*render, 0), (P{0, 0, 0, 255}));
  EXPECT_EQ(pixel(*render, 1), (P{0, 0, 0, 255}));
  // Entry 0 of the test palette is (0, 1, 255, 128) and entry 255 is (255, 1, 0, 128).
  EXPECT_EQ(pixel(*render, 2), (P{0, 1, 255, 128}));  // the minimum: entry 0
  EXPECT_EQ(pixel(*render, 3), (P{255, 1, 0, 128}));  // the maximum: entry 255
  EXPECT_EQ(pixel(*render, 4)[0], 128);                // 127.5 rounds away from zero
  EXPECT_EQ(pixel(*render, 5)[0], 0);
  EXPECT_EQ(pixel(*render, 6)[0], 255);
  EXPECT_EQ(pixel(*render, 7)[0], 64);  // 63.75
}

TEST(DepthRender, KvzrPayloadCarriesTheHeaderAndFourBytesAPixel) {
  const TestFrame frame(640, 480, std::vector<std::uint16_t>(640 * 480, 1234));
  DepthRenderScratch scratch;
  auto render = render_depth_rgba(frame.frame, automatic(), test_palette(), scratch);
  ASSERT_TRUE(render);
  const Bytes payload = encode_depth_rgba_payload(std::move(*render));
  // 16 header bytes plus 640 × 480 × 4 = 1,228,800 pixel bytes.
  ASSERT_EQ(payload.size(), 1'228'816u);
  // "KVZR", version 1, flags 1 (automatic), minimum 1180, maximum 1280.
  const std::uint8_t header[16] = {'K', 'V', 'Z', 'R', 1, 0, 1, 0, 0x9C, 0x04, 0, 0, 0x00, 0x05, 0, 0};
  // The limits are little-endian: 1180 is 0x049C and 1280 is 0x0500.
  EXPECT_EQ(std::memcmp(payload.data(), header, 16), 0);

  auto fixed_render = render_depth_rgba(frame.frame, fixed(1, 65535), test_palette(), scratch);
  const Bytes fixed_payload = encode_depth_rgba_payload(std::move(*fixed_render));
  // Flags 0 for a fixed range; 1 and 65535 (0xFFFF) as given.
  const std::uint8_t fixed_header[16] = {'K', 'V', 'Z', 'R', 1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0};
  EXPECT_EQ(std::memcmp(fixed_payload.data(), fixed_header, 16), 0);
}

TEST(DepthRender, FewValidPixelsUseTheOptionsBoundsClamped) {
  std::vector<std::uint16_t> values(100, 0);
  // Only 63 of the 100 pixels are valid. The expected ranges below show the option bounds clamped:
  // the minimum into 1..65534, and the maximum to at most 65535 and at least the minimum + 1. For
  // example, 500..100 becomes 500..501.
  for (int i = 0; i < 63; ++i) values[i] = 1500;
  const TestFrame frame(10, 10, values);
  struct Case {
    DepthRenderOptions options;
    DisplayRange range;
  };
  const Case cases[] = {
      {automatic(0, 0), {1, 2}},
      {automatic(70000, 80000), {65534, 65535}},
      {automatic(500, 100), {500, 501}},
      {automatic(500, 70000), {500, 65535}},
      {automatic(200, 3000), {200, 3000}},
  };
  for (const auto& c : cases) {
    DepthRenderScratch scratch;
    auto render = render_depth_rgba(frame.frame, c.options, test_palette(), scratch);
    ASSERT_TRUE(render);
    EXPECT_EQ(range_of(*render), c.range) << c.options.minimum_depth_mm << ".." << c.options.maximum_depth_mm;
    // A range taken from the options is not held, so it does not seed the smoothing.
    EXPECT_FALSE(scratch.smoothing.range_held);
  }
}

TEST(DepthRender, AFlatWallGetsARange100MillimetresWideRoundedToTens) {
  // A wall at 1234 gives 1180..1280, 100 wide on tens. A wall at 3 gives 1..50, its lower end held
  // at 1.
  const std::pair<std::uint16_t, DisplayRange> walls[] = {{1000, {950, 1050}}, {1234, {1180, 1280}}, {3, {1, 50}}};
  for (const auto& [wall, range] : walls) {
    DepthRenderScratch fresh;
    auto render = render_depth_rgba(TestFrame(16, 16, std::vector<std::uint16_t>(256, wall)).frame, automatic(),
                                    test_palette(), fresh);
    ASSERT_TRUE(render);
    EXPECT_EQ(range_of(*render), range) << wall;
  }
}

TEST(DepthRender, TheAutomaticRangeMovesOnlyOnTheFifthRenderOfALargeChange) {
  DepthRenderScratch scratch;
  const auto range_for = [&](const TestFrame& frame) {
    auto render = render_depth_rgba(frame.frame, automatic(), test_palette(), scratch);
    EXPECT_TRUE(render);
    return render ? range_of(*render) : DisplayRange{};
  };
  // Planes at 1000 and 3000 give 900..3100, 100 past each plane.
  const DisplayRange first{900, 3100};
  EXPECT_EQ(range_for(two_planes(1000, 3000)), first);  // adopted at once
  for (int i = 0; i < 8; ++i) EXPECT_EQ(range_for(two_planes(1050, 3050)), first) << i;  // within 5 %

  const TestFrame moved = two_planes(1200, 3200);
  // Renders one to four of the move keep the held range, and the fifth adopts 1100..3300.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(range_for(moved), first) << i;
  EXPECT_EQ(range_for(moved), (DisplayRange{1100, 3300}));

  // A change back within the tolerance clears the count.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(range_for(two_planes(1000, 3000)), (DisplayRange{1100, 3300}));
  // 1180..3180 is within tolerance of the held 1100..3300, so the four pending renders before it
  // stop counting. Four more are needed, and the fifth after them adopts 900..3100 again.
  EXPECT_EQ(range_for(two_planes(1180, 3180)), (DisplayRange{1100, 3300}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(range_for(two_planes(1000, 3000)), (DisplayRange{1100, 3300}));
  EXPECT_EQ(range_for(two_planes(1000, 3000)), first);
}

TEST(DepthRender, FixedRendersRestartTheSmoothingAndFailedRendersLeaveIt) {
  DepthRenderScratch scratch;
  const TestFrame start = two_planes(1000, 3000);
  const TestFrame moved = two_planes(1200, 3200);
  ASSERT_TRUE(render_depth_rgba(start.frame, automatic(), test_palette(), scratch));
  ASSERT_TRUE(render_depth_rgba(moved.frame, automatic(), test_palette(), scratch));
  ASSERT_TRUE(render_depth_rgba(moved.frame, automatic(), test_palette(), scratch));
  // The first render was adopted; the two moved ones are pending.
  ASSERT_EQ(scratch.smoothing.pending_count, 2);

  // Failures of every kind, fixed and automatic, change nothing.
  const RangeSmoothing before = scratch.smoothing;
  // Refused for minimum zero, then a 1000-byte palette, then stride 10 below 20 × 2.
  EXPECT_FALSE(render_depth_rgba(moved.frame, fixed(0, 10), test_palette(), scratch));
  EXPECT_FALSE(render_depth_rgba(moved.frame, automatic(), test_palette(1000), scratch));
  EXPECT_FALSE(render_depth_rgba(DepthFrame{20, 20, 10, moved.bytes}, automatic(), test_palette(), scratch));
  EXPECT_EQ(scratch.smoothing.pending_count, before.pending_count);
  EXPECT_EQ(scratch.smoothing.held, before.held);
  // A refused fixed render does not mark the last render as fixed.
  EXPECT_TRUE(scratch.last_render_automatic);
  ASSERT_TRUE(render_depth_rgba(moved.frame, automatic(), test_palette(), scratch));
  auto fifth = render_depth_rgba(moved.frame, automatic(), test_palette(), scratch);
  ASSERT_TRUE(fifth);
  // Counting the two earlier renders, this is the fourth render of the move, so the held range
  // stays and the count is 4.
  EXPECT_EQ(range_of(*fifth), (DisplayRange{900, 3100}));
  EXPECT_EQ(scratch.smoothing.pending_count, 4);

  // A fixed render keeps the held range; the next automatic one starts afresh.
  auto fixed_render = render_depth_rgba(moved.frame, fixed(10, 20), test_palette(), scratch);
  ASSERT_TRUE(fixed_render);
  EXPECT_EQ(range_of(*fixed_render), (DisplayRange{10, 20}));
  EXPECT_EQ(scratch.smoothing.held, (DisplayRange{900, 3100}));
  auto again = render_depth_rgba(moved.frame, automatic(), test_palette(), scratch);
  ASSERT_TRUE(again);
  // Adopted at once, with no pending count, because the fixed render came between.
  EXPECT_EQ(range_of(*again), (DisplayRange{1100, 3300}));
}

// Stands in for an SDK filter that fails: the real one refused a buffer of
// no capacity, so its own last-error text is set.
kvz_status refused_by_sdk(const std::uint16_t* input, std::uint32_t width, std::uint32_t height, std::uint16_t delta,
                          std::uint16_t* output, std::size_t) {
  // Capacity 0 makes the real SDK filter fail and set its own last-error text on this thread.
  return kvz_depth_spatial_filter(input, width, height, delta, output, 0);
}

kvz_status fails_silently(const std::uint16_t*, std::uint32_t, std::uint32_t, std::uint16_t, std::uint16_t*,
                          std::size_t) {
  // Fails without setting any SDK error text.
  return KVZ_STATUS_IO_ERROR;
}

TEST(DepthRender, ASpatialFilterFailureCarriesTheSdkText) {
  const TestFrame frame(4, 4, std::vector<std::uint16_t>(16, 1000));
  DepthRenderOptions options = fixed(1, 2000);
  options.spatial_filter = true;
  options.spatial_filter_delta_mm = 20;
  DepthRenderScratch scratch;
  EXPECT_EQ(error_of(render_depth_rgba(frame.frame, options, test_palette(), scratch, refused_by_sdk)),
            "SDK depth filter failed: spatial filter buffers do not match the declared geometry");
  // A thread on which the SDK never failed has no text: the status stands in.
  std::string silent;
  // A new thread with its own scratch, so the earlier failure's text on this thread cannot show.
  std::thread([&] {
    DepthRenderScratch own;
    silent = error_of(render_depth_rgba(frame.frame, options, test_palette(), own, fails_silently));
  }).join();
  EXPECT_EQ(silent, fmt::format("SDK depth filter failed: SDK status {}", static_cast<int>(KVZ_STATUS_IO_ERROR)));
  // Switched off by its delta, the filter is not called at all.
  options.spatial_filter_delta_mm = 0;
  // fails_silently would fail the render if it were called; the render succeeding shows it is
  // never called.
  EXPECT_TRUE(render_depth_rgba(frame.frame, options, test_palette(), scratch, fails_silently));
}

TEST(DepthRender, TheSpatialFilterAndHoleFillingChangeWhatIsColoured) {
  // A speckle and a hole in a plane: the filter removes the one, filling
  // closes the other.
  std::vector<std::uint16_t> values(64, 1000);
  // A speckle at row 1, column 1 and a hole at row 3, column 3.
  values[9] = 1900;
  values[27] = 0;
  const TestFrame frame(8, 8, values);
  DepthRenderScratch scratch;
  DepthRenderOptions options = fixed(900, 2000);
  auto plain = render_depth_rgba(frame.frame, options, test_palette(), scratch);
  options.spatial_filter = true;
  options.spatial_filter_delta_mm = 50;
  auto filtered = render_depth_rgba(frame.frame, options, test_palette(), scratch);
  options.hole_filling = true;
  options.hole_filling_radius = 1;
  options.hole_filling_delta_mm = 10;
  auto filled = render_depth_rgba(frame.frame, options, test_palette(), scratch);
  ASSERT_TRUE(plain && filtered && filled);
  // 1900 in 900..2000 gives t = 1000 / 1100 ≈ 0.909, and × 255 ≈ 231.8 → 232.
  EXPECT_EQ(pixel(*plain, 9)[0], 232);
  // Alpha 255 appears only in the opaque black of an invalid pixel, since every palette entry's
  // alpha is 128.
  EXPECT_EQ(pixel(*filtered, 9)[3], 255);  // removed by the filter: no measurement
  EXPECT_EQ(pixel(*filtered, 27)[3], 255);
  // The filled hole gets the same depth, and so the same colour, as its neighbour at 26.
  EXPECT_EQ(pixel(*filled, 27), pixel(*filled, 26));
}

// Random geometry and options: a payload of exactly 16 + 4 × width × height
// bytes, or a typed error.
TEST(DepthRender, RandomFramesRenderOrFailCleanly) {
  // A fixed seed, so each run draws the same 3000 cases.
  std::mt19937 random(33);
  const auto draw = [&](std::uint32_t bound) { return std::uniform_int_distribution<std::uint32_t>(0, bound)(random); };
  DepthRenderScratch scratch;
  for (int i = 0; i < 3000; ++i) {
    const std::uint32_t width = draw(40);
    const std::uint32_t height = draw(40);
    const std::uint32_t stride = draw(100);
    // The payload length is drawn from 0 to stride × height + 8, so it can be shorter or longer
    // than the geometry needs. max keeps the bound at least 1.
    std::vector<std::uint8_t> bytes(draw(std::max<std::uint32_t>(1, stride * height + 8)));
    // About a quarter of the bytes are zero, so zero depths and values with a zero byte turn up
    // often.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(draw(3) == 0 ? 0 : draw(255));
    const DepthRenderOptions options{.auto_range = draw(1) == 1,
                                     .minimum_depth_mm = draw(3) == 0 ? draw(70000) : draw(2000),
                                     .maximum_depth_mm = draw(70000),
                                     .spatial_filter = draw(1) == 1,
                                     .spatial_filter_delta_mm = static_cast<std::uint16_t>(draw(65535)),
                                     .hole_filling = draw(1) == 1,
                                     .hole_filling_radius = static_cast<std::uint16_t>(draw(4)),
                                     .hole_filling_delta_mm = static_cast<std::uint16_t>(draw(65535))};
    auto render = render_depth_rgba(DepthFrame{width, height, stride, bytes}, options,
                                    test_palette(draw(7) == 0 ? 1023 : 1024), scratch);
    // A refusal is allowed; a success must give exactly 16 + 4 × width × height bytes.
    if (!render) continue;
    ASSERT_EQ(encode_depth_rgba_payload(std::move(*render)).size(), 16 + 4ull * width * height);
  }
}

}  // namespace
}  // namespace depth
