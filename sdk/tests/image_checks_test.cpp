// Geometry and buffer checks of the host depth utilities: every refused
// argument with its status and text, in the order the checks run.
#include <cstring>
#include <vector>

#include "sdk/tests/kvz_test_support.h"

namespace kvz {
namespace {

using testing::expect_all_refused;
using testing::fails_with;
using testing::RefusedCall;

// Each expected size is stride × (height − 1) + width × 4, so the last row takes only its pixels:
// for 640×480 with stride 4096 that is 4096 × 479 + 2560. In the last case 1073741823 × 4 =
// 0xFFFFFFFC still fits a 32-bit stride, and two such rows give a size beyond 32 bits, which the
// 64-bit output must hold in full.
TEST(Rgba8BufferSize, LastRowIsNotPadded) {
  struct Case {
    uint32_t width, height, stride;
    uint64_t size;
  };
  for (const Case& c : {Case{640, 480, 2560, 1228800}, Case{640, 480, 4096, 4096 * 479 + 2560},
                        Case{1, 1, 4, 4}, Case{1073741823, 2, 0xFFFFFFFC, 0xFFFFFFFCull * 2}}) {
    uint64_t size = 0;
    EXPECT_EQ(kvz_rgba8_buffer_size(c.width, c.height, c.stride, &size), KVZ_STATUS_OK);
    EXPECT_EQ(size, c.size) << c.width << "x" << c.height;
  }
}

// Refused in turn: a stride one byte short of 640 × 4, a zero width, a zero height, and a width
// whose row of 1073741824 × 4 bytes is 2^32, which even the largest 32-bit stride cannot hold.
TEST(Rgba8BufferSize, RefusesBadGeometryWithoutWriting) {
  struct Case {
    uint32_t width, height, stride;
  };
  for (const Case& c : {Case{640, 480, 2559}, Case{0, 480, 2560}, Case{640, 0, 2560}, Case{1073741824, 1, 0xFFFFFFFF}}) {
    // Preset to 7 so that a refused call that wrote its output would show up as a changed value.
    uint64_t size = 7;
    EXPECT_TRUE(fails_with(kvz_rgba8_buffer_size(c.width, c.height, c.stride, &size), KVZ_STATUS_INVALID_ARGUMENT,
                           "invalid RGBA8 geometry or stride"));
    EXPECT_EQ(size, 7u);
  }
  // A null output pointer is refused with the same status and text as bad geometry.
  EXPECT_TRUE(fails_with(kvz_rgba8_buffer_size(1, 1, 4, nullptr), KVZ_STATUS_INVALID_ARGUMENT,
                         "invalid RGBA8 geometry or stride"));
}

// The count must equal width × height exactly: 12 for 4 × 3 passes, while 11 and 13 do not. A zero
// width or height is refused even with a count of 0, though the product is then 0 too.
TEST(CheckDepthBuffer, CountMustEqualTheGeometry) {
  std::vector<uint16_t> depth(12);
  EXPECT_EQ(kvz_check_depth_buffer(depth.data(), 12, 4, 3), KVZ_STATUS_OK);
  const char* text = "depth buffer does not match the declared geometry";
  expect_all_refused({
      {"null", [&] { return kvz_check_depth_buffer(nullptr, 12, 4, 3); }, 1, text},
      {"short", [&] { return kvz_check_depth_buffer(depth.data(), 11, 4, 3); }, 1, text},
      {"long", [&] { return kvz_check_depth_buffer(depth.data(), 13, 4, 3); }, 1, text},
      {"no width", [&] { return kvz_check_depth_buffer(depth.data(), 0, 0, 3); }, 1, text},
      {"no height", [&] { return kvz_check_depth_buffer(depth.data(), 0, 4, 0); }, 1, text},
      // The product is formed in 64 bits: 2^16 x 2^16 is not 0.
      {"wrapping product", [&] { return kvz_check_depth_buffer(depth.data(), 0, 65536, 65536); }, 1, text},
  });
}

TEST(DepthFunctions, RefuseBadArgumentsWithTheirTexts) {
  // Depth is filled with 1000 and out with zeros so that, after the refused calls, any write by
  // one of them shows as a changed value; rgb is not checked afterwards.
  std::vector<uint16_t> depth(12, 1000);
  std::vector<uint16_t> out(12);
  std::vector<uint8_t> rgb(36);
  const char* colorize = "invalid depth colourization arguments";
  const char* threshold = "invalid depth threshold arguments";
  const char* threshold_overlap = "threshold filter does not support partial input/output overlap";
  const char* spatial = "spatial filter buffers do not match the declared geometry";
  const char* spatial_overlap = "spatial filter does not support input/output overlap";
  const char* hole = "hole-fill buffers do not match the declared geometry";
  const char* hole_overlap = "hole-fill does not support input/output overlap";
  // Raw pointers let the cases form shifted and aliased views into depth, such as d + 1 or d + 3,
  // for the overlap checks.
  uint16_t* d = depth.data();
  uint16_t* o = out.data();
  uint8_t* c = rgb.data();
  // For colorize, near must be below far, map 4 is refused, and the rgb buffer must hold count × 3
  // bytes: 35 is one short of 12 × 3. With SIZE_MAX / 3 + 1 pixels, count × 3 exceeds SIZE_MAX, so
  // it is refused even with an rgb size of SIZE_MAX. Overlap has its own text for each filter:
  // threshold refuses shifted views, such as output d + 1 over input d for 8 values. The spatial
  // filter refuses even the exact in-place call, delta 0 included; in hole fill, input d[0..3] and
  // output d[3..6] share one value.
  expect_all_refused({
      {"colorize null depth", [&] { return kvz_colorize_depth(nullptr, 12, 500, 4000, 0, c, 36); }, 1, colorize},
      {"colorize null rgb", [&] { return kvz_colorize_depth(d, 12, 500, 4000, 0, nullptr, 36); }, 1, colorize},
      {"colorize near = far", [&] { return kvz_colorize_depth(d, 12, 500, 500, 0, c, 36); }, 1, colorize},
      {"colorize near > far", [&] { return kvz_colorize_depth(d, 12, 600, 500, 0, c, 36); }, 1, colorize},
      {"colorize map 4", [&] { return kvz_colorize_depth(d, 12, 500, 4000, 4, c, 36); }, 1, colorize},
      {"colorize short rgb", [&] { return kvz_colorize_depth(d, 12, 500, 4000, 0, c, 35); }, 1, colorize},
      {"colorize count x 3 overflows",
       [&] { return kvz_colorize_depth(d, SIZE_MAX / 3 + 1, 500, 4000, 0, c, SIZE_MAX); }, 1, colorize},
      {"threshold null input", [&] { return kvz_depth_threshold(nullptr, 12, 0, 0, o, 12); }, 1, threshold},
      {"threshold null output", [&] { return kvz_depth_threshold(d, 12, 0, 0, nullptr, 12); }, 1, threshold},
      {"threshold short output", [&] { return kvz_depth_threshold(d, 12, 0, 0, o, 11); }, 1, threshold},
      {"threshold negative count",
       [&] { return kvz_depth_threshold(d, SIZE_MAX, 0, 0, o, SIZE_MAX); }, 1, threshold},
      {"threshold max below min", [&] { return kvz_depth_threshold(d, 12, 300, 200, o, 12); }, 1, threshold},
      {"threshold shifted output", [&] { return kvz_depth_threshold(d, 8, 0, 0, d + 1, 8); }, 1, threshold_overlap},
      {"threshold shifted input", [&] { return kvz_depth_threshold(d + 3, 8, 0, 0, d, 8); }, 1, threshold_overlap},
      {"spatial null input", [&] { return kvz_depth_spatial_filter(nullptr, 4, 3, 5, o, 12); }, 1, spatial},
      {"spatial null output", [&] { return kvz_depth_spatial_filter(d, 4, 3, 5, nullptr, 12); }, 1, spatial},
      {"spatial no width", [&] { return kvz_depth_spatial_filter(d, 0, 3, 5, o, 12); }, 1, spatial},
      {"spatial no height", [&] { return kvz_depth_spatial_filter(d, 4, 0, 5, o, 12); }, 1, spatial},
      {"spatial short output", [&] { return kvz_depth_spatial_filter(d, 4, 3, 5, o, 11); }, 1, spatial},
      {"spatial negative size",
       [&] { return kvz_depth_spatial_filter(d, 0xFFFFFFFF, 0xFFFFFFFF, 5, o, SIZE_MAX); }, 1, spatial},
      {"spatial in place", [&] { return kvz_depth_spatial_filter(d, 4, 3, 5, d, 12); }, 1, spatial_overlap},
      {"spatial shifted", [&] { return kvz_depth_spatial_filter(d + 2, 2, 2, 5, d, 4); }, 1, spatial_overlap},
      {"spatial in place, delta 0", [&] { return kvz_depth_spatial_filter(d, 4, 3, 0, d, 12); }, 1, spatial_overlap},
      {"hole null input", [&] { return kvz_depth_hole_fill(nullptr, 4, 3, 5, o, 12); }, 1, hole},
      {"hole null output", [&] { return kvz_depth_hole_fill(d, 4, 3, 5, nullptr, 12); }, 1, hole},
      {"hole no width", [&] { return kvz_depth_hole_fill(d, 0, 3, 5, o, 12); }, 1, hole},
      {"hole short output", [&] { return kvz_depth_hole_fill(d, 4, 3, 5, o, 11); }, 1, hole},
      {"hole in place", [&] { return kvz_depth_hole_fill(d, 4, 3, 5, d, 12); }, 1, hole_overlap},
      {"hole shifted", [&] { return kvz_depth_hole_fill(d, 2, 2, 5, d + 3, 4); }, 1, hole_overlap},
  });
  // Nothing was written by any refused call.
  EXPECT_EQ(depth, std::vector<uint16_t>(12, 1000));
  EXPECT_EQ(out, std::vector<uint16_t>(12, 0));
}

}  // namespace
}  // namespace kvz
