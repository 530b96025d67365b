// Colouring depth and quantized levels through the four colour maps.
#include <algorithm>
#include <cstring>
#include <vector>

#include "depth/color_maps.h"
#include "sdk/tests/kvz_test_support.h"

namespace kvz {
namespace {

using testing::expect_all_refused;
using testing::fails_with;

// Each entry gives a map and the colours expected at index 0 and index 255 of its published table;
// the map number is streamed into the failure message so a mismatch names its map.
TEST(ColorMaps, PublishedTablesHaveTheirKnownEndpoints) {
  struct Case {
    uint32_t map;
    Rgb first, last;
  };
  for (const Case& c : {Case{KVZ_COLOR_MAP_TURBO, {48, 18, 59}, {122, 4, 3}},
                        Case{KVZ_COLOR_MAP_VIRIDIS, {68, 1, 84}, {253, 231, 37}},
                        Case{KVZ_COLOR_MAP_MAGMA, {0, 0, 4}, {252, 253, 191}},
                        Case{KVZ_COLOR_MAP_GRAY, {0, 0, 0}, {255, 255, 255}}}) {
    EXPECT_EQ(published_table(c.map)[0], c.first) << c.map;
    EXPECT_EQ(published_table(c.map)[255], c.last) << c.map;
    // rgb_palette can differ from published_table at index 0: level 0 marks a missing depth and
    // must be black in all four maps, even where the table itself starts with a colour such as
    // turbo's 48, 18, 59.
    EXPECT_EQ(rgb_palette(c.map)[0], (Rgb{0, 0, 0})) << "level 0 is black in every map";
  }
}

// The level of one value, straight from its definition.
uint32_t expected_level(uint16_t v, uint16_t near_mm, uint16_t far_mm) {
  // Zero depth means no measurement and stays level 0, even when near_mm is 0.
  if (v == 0) return 0;
  // Values at or nearer than near_mm take the brightest level, 255.
  if (v <= near_mm) return 255;
  // Values at or beyond far_mm take level 1, the dimmest level that still marks a measurement.
  if (v >= far_mm) return 1;
  const uint32_t span = far_mm - near_mm;
  // Scales far_mm − v onto 0..254 with round-half-up, then adds 1, so levels run 1..255 and nearer
  // means higher; for 500..4000 and v = 2250, (1750 × 254 + 1750) / 3500 = 127, giving level 128.
  // The product stays below 65535 × 254, well inside 32 bits.
  return ((uint32_t{far_mm} - v) * 254 + span / 2) / span + 1;
}

// Every depth value, over spans from the smallest to the largest, so the
// reciprocal used for the division is checked where it is tightest.
TEST(ColorizeDepth, LevelsMatchTheRoundedDivisionForEveryValue) {
  // One pixel for each possible uint16_t value, so every span sees zero, both bounds and every
  // value in between.
  std::vector<uint16_t> depth(65536);
  for (size_t v = 0; v < depth.size(); ++v) depth[v] = static_cast<uint16_t>(v);
  std::vector<uint8_t> rgb(depth.size() * 3);
  struct Span {
    uint16_t near_mm, far_mm;
  };
  // Spans run from a single millimetre (0..1, 1..2, 65534..65535) up to the full range, with two
  // spans of 255 where levels and millimetres nearly coincide.
  for (const Span s : {Span{500, 4000}, Span{0, 1}, Span{1, 2}, Span{0, 65535}, Span{1, 65535}, Span{65534, 65535},
                       Span{0, 255}, Span{100, 355}, Span{0, 32767}, Span{12345, 54321}, Span{3, 65533}}) {
    ASSERT_EQ(kvz_colorize_depth(depth.data(), depth.size(), s.near_mm, s.far_mm, KVZ_COLOR_MAP_GRAY, rgb.data(),
                                 rgb.size()),
              KVZ_STATUS_OK);
    for (size_t v = 0; v < depth.size(); ++v) {
      const uint32_t level = expected_level(static_cast<uint16_t>(v), s.near_mm, s.far_mm);
      // In the gray map all three channels of a pixel equal its level.
      ASSERT_EQ(rgb[v * 3], level) << "v=" << v << " near=" << s.near_mm << " far=" << s.far_mm;
      ASSERT_EQ(rgb[v * 3 + 1], level);
      ASSERT_EQ(rgb[v * 3 + 2], level);
    }
  }
}

// Long enough for the eight-value steps and the scalar remainder, with
// colours whose channels differ so a swapped byte would show.
TEST(ColorizeDepth, MapsWriteTheTableEntryOfTheLevel) {
  // The list mixes zero, both bounds, values one inside each bound, values outside the range and
  // the extreme 65535.
  const uint16_t values[] = {500, 4000, 0, 2250, 100, 9000, 777, 3999, 501, 1234, 65535};
  std::vector<uint16_t> depth(37);
  // Because 7 and 11 share no factor, (i × 7) % 11 visits all eleven values in a scrambled order,
  // so neighbouring pixels within an eight-value step differ.
  for (size_t i = 0; i < depth.size(); ++i) depth[i] = values[(i * 7) % 11];
  // One spare byte past count × 3 acts as a sentinel; the size passed to the call is exactly count
  // × 3, so that byte must never be written.
  std::vector<uint8_t> rgb(depth.size() * 3 + 1);
  for (uint32_t map = 0; map <= 3; ++map) {
    std::fill(rgb.begin(), rgb.end(), 0xEE);
    ASSERT_EQ(kvz_colorize_depth(depth.data(), depth.size(), 500, 4000, map, rgb.data(), depth.size() * 3),
              KVZ_STATUS_OK);
    const RgbTable& table = published_table(map);
    for (size_t i = 0; i < depth.size(); ++i) {
      const uint32_t level = expected_level(depth[i], 500, 4000);
      // Level 0 is expected as black rather than table[0], the same rule the palette test checks.
      const Rgb want = level == 0 ? Rgb{0, 0, 0} : table[level];
      EXPECT_EQ((Rgb{rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]}), want) << "map " << map << " pixel " << i;
    }
    EXPECT_EQ(rgb.back(), 0xEE) << "nothing past count x 3";
  }
}

// Builds a view with the current struct size and ABI version, in the header's field order, so each
// test states only format, geometry and buffer.
kvz_image_view view(kvz_pixel_format format, uint32_t width, uint32_t height, uint32_t stride, void* data,
                    uint64_t size) {
  return kvz_image_view{sizeof(kvz_image_view), KVZ_ABI_VERSION, format, width, height, stride, data, size};
}

TEST(ApplyColorMap, ColoursGrayLevelsIntoPaddedRgbaRows) {
  // Nine pixels a row: two four-pixel steps and one left over.
  const uint32_t width = 9, height = 2, in_stride = 11, out_stride = 40;
  // Row 0 holds nine levels, then two 0x77 padding bytes to reach the stride of 11; row 1 ends
  // after its nine levels, so the input size is 11 + 9 = 20.
  std::vector<uint8_t> gray = {0, 1, 255, 7, 100, 3, 200, 60, 128, 0x77, 0x77,  //
                               128, 2, 254, 0, 0, 9, 19, 29, 39};
  // 40 + 36 + 5 = 81 bytes, of which the output view declares only 76; the last five filler bytes
  // must stay 0x55.
  std::vector<uint8_t> rgba(out_stride * (height - 1) + width * 4 + 5, 0x55);
  const kvz_image_view in = view(KVZ_PIXEL_FORMAT_GRAY8, width, height, in_stride, gray.data(), gray.size());
  for (uint32_t map = 0; map <= 3; ++map) {
    std::fill(rgba.begin(), rgba.end(), 0x55);
    const kvz_image_view out =
        view(KVZ_PIXEL_FORMAT_RGBA8, width, height, out_stride, rgba.data(), out_stride + width * 4);
    ASSERT_EQ(kvz_apply_color_map(&in, map, &out), KVZ_STATUS_OK);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t q = gray[y * in_stride + x];
        const uint8_t* pixel = rgba.data() + y * out_stride + x * 4;
        // Map 0 copies the level into all three channels; the other maps use their table entry,
        // with level 0 black.
        const Rgb want = map == 0 ? Rgb{q, q, q} : (q == 0 ? Rgb{0, 0, 0} : published_table(map)[q]);
        EXPECT_EQ((Rgb{pixel[0], pixel[1], pixel[2]}), want) << map << ":" << x << "," << y;
        EXPECT_EQ(pixel[3], 255);
      }
    }
    // Bytes 36 to 39 of the first output row lie between its last pixel and the stride.
    for (uint32_t b = width * 4; b < out_stride; ++b) EXPECT_EQ(rgba[b], 0x55) << "row padding untouched";
    // Byte 76 is the first byte past the declared output size of 40 + 36.
    EXPECT_EQ(rgba[out_stride + width * 4], 0x55) << "nothing after the last row";
  }
}

// One view serves as both input and output; exact overlap is accepted, while partial overlap is
// refused in the next test.
TEST(ApplyColorMap, ColoursAnRgbaImageInPlaceFromItsRedBytes) {
  // Only the red byte of each pixel is read as the level (10, 0 and 255); the 99s and the 1, 2, 3
  // are ignored and then overwritten.
  std::vector<uint8_t> image = {10, 99, 99, 99, 0, 1, 2, 3, 255, 0, 0, 0};
  const kvz_image_view both = view(KVZ_PIXEL_FORMAT_RGBA8, 3, 1, 12, image.data(), image.size());
  ASSERT_EQ(kvz_apply_color_map(&both, KVZ_COLOR_MAP_VIRIDIS, &both), KVZ_STATUS_OK);
  const Rgb at10 = published_table(KVZ_COLOR_MAP_VIRIDIS)[10];
  const Rgb at255 = published_table(KVZ_COLOR_MAP_VIRIDIS)[255];
  EXPECT_EQ(image, (std::vector<uint8_t>{at10.r, at10.g, at10.b, 255, 0, 0, 0, 255, at255.r, at255.g, at255.b, 255}));
}

TEST(ApplyColorMap, RefusesBadViewsGeometryAndOverlap) {
  std::vector<uint8_t> gray(64, 1);
  std::vector<uint8_t> rgba(256);
  const kvz_image_view in = view(KVZ_PIXEL_FORMAT_GRAY8, 4, 4, 4, gray.data(), 16);
  const kvz_image_view out = view(KVZ_PIXEL_FORMAT_RGBA8, 4, 4, 16, rgba.data(), 64);
  // The unchanged pair is accepted first, so each refusal below can come only from the single
  // field its case alters.
  ASSERT_EQ(kvz_apply_color_map(&in, 0, &out), KVZ_STATUS_OK);

  // Takes the view by value, applies the change to the copy and returns it, so in and out stay
  // intact for the next case.
  auto with = [](kvz_image_view v, auto change) {
    change(v);
    return v;
  };
  auto apply = [](kvz_image_view a, uint32_t map, kvz_image_view b) { return kvz_apply_color_map(&a, map, &b); };
  const char* views = "invalid quantized image views or color map";
  const char* geometry = "image geometry or stride overflows";
  const char* small = "image buffer is too small for its declared geometry";
  const char* overlap = "partial input/output overlap is not supported";
  // Cases are grouped by expected message: view and map checks, then geometry (zero width, strides
  // shorter than a row), then buffer size (15 < 16 input bytes, 63 < 64 output bytes), then
  // overlap.
  expect_all_refused({
      {"null input", [&] { return kvz_apply_color_map(nullptr, 0, &out); }, 1, views},
      {"null output", [&] { return kvz_apply_color_map(&in, 0, nullptr); }, 1, views},
      {"short header", [&] { return apply(with(in, [](auto& v) { v.struct_size = 39; }), 0, out); }, 1, views},
      {"version 2", [&] { return apply(in, 0, with(out, [](auto& v) { v.abi_version = 2; })); }, 1, views},
      {"RGB24 input", [&] { return apply(with(in, [](auto& v) { v.format = KVZ_PIXEL_FORMAT_RGB24; }), 0, out); }, 1, views},
      {"GRAY8 output", [&] { return apply(in, 0, with(out, [](auto& v) { v.format = KVZ_PIXEL_FORMAT_GRAY8; })); }, 1, views},
      {"widths differ", [&] { return apply(in, 0, with(out, [](auto& v) { v.width = 3; })); }, 1, views},
      {"heights differ", [&] { return apply(in, 0, with(out, [](auto& v) { v.height = 3; })); }, 1, views},
      {"null data", [&] { return apply(with(in, [](auto& v) { v.data = nullptr; }), 0, out); }, 1, views},
      {"map 4", [&] { return apply(in, 4, out); }, 1, views},
      {"zero size", [&] { return apply(with(in, [](auto& v) { v.width = 0; }), 0, with(out, [](auto& v) { v.width = 0; })); }, 1, geometry},
      {"input stride", [&] { return apply(with(in, [](auto& v) { v.stride_bytes = 3; }), 0, out); }, 1, geometry},
      {"output stride", [&] { return apply(in, 0, with(out, [](auto& v) { v.stride_bytes = 15; })); }, 1, geometry},
      {"huge width",
       [&] {
         // A width of 2^30 makes an RGBA row 2^32 bytes, and the all-ones stride over four rows
         // also passes 2^32; the expected message is the geometry one, not the buffer-size one.
         return apply(with(in, [](auto& v) { v.width = 1u << 30; v.stride_bytes = 0xFFFFFFFF; }), 0,
                      with(out, [](auto& v) { v.width = 1u << 30; v.stride_bytes = 0xFFFFFFFF; }));
       }, 1, geometry},
      {"short input", [&] { return apply(with(in, [](auto& v) { v.size_bytes = 15; }), 0, out); }, 8, small},
      {"short output", [&] { return apply(in, 0, with(out, [](auto& v) { v.size_bytes = 63; })); }, 8, small},
      {"gray inside output", [&] { return apply(with(in, [&](auto& v) { v.data = rgba.data() + 8; }), 0, out); }, 1, overlap},
      {"rgba same data, other stride",
       [&] {
         // A 2 × 2 RGBA view with stride 8 covers bytes 0 to 15.
         const kvz_image_view rgba_in = view(KVZ_PIXEL_FORMAT_RGBA8, 2, 2, 8, rgba.data(), 16);
         // Same start, but stride 12 puts the output's second row at byte 12 while the input's is
         // at byte 8, so the two views overlap without coinciding; the size of 20 is 12 + 8.
         return apply(rgba_in, 0, with(rgba_in, [](auto& v) { v.stride_bytes = 12; v.size_bytes = 20; }));
       }, 1, overlap},
      {"rgba shifted",
       [&] {
         const kvz_image_view rgba_in = view(KVZ_PIXEL_FORMAT_RGBA8, 2, 2, 8, rgba.data(), 16);
         // Moving the output four bytes, one pixel, makes it overlap the input only partly.
         return apply(rgba_in, 0, with(rgba_in, [&](auto& v) { v.data = rgba.data() + 4; }));
       }, 1, overlap},
  });
}

}  // namespace
}  // namespace kvz
