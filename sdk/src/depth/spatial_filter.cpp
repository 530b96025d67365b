// Edge-preserving spatial filter: each measured pixel becomes the upper
// median of those of its eight neighbours that are measured and within
// delta of it; a pixel with fewer than two such neighbours is removed.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "abi/boundary.h"
#include "depth/filter_buffers.h"
#include "depth/spatial_filter_avx2.h"
#include "depth/spatial_kernel.h"
#include "depth/vector_path.h"

namespace kvz {
namespace {

// Subtracts the smaller value from the larger, so the result never wraps and always fits in 16
// bits.
uint16_t abs_diff(uint16_t a, uint16_t b) noexcept { return a > b ? a - b : b - a; }

// One pixel, any position; serves the image's border and the columns the
// vector loop leaves over.
uint16_t filter_pixel(const uint16_t* input, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                      uint16_t delta) noexcept {
  const uint16_t centre = input[uint64_t{y} * width + x];
  // A hole stays a hole: it gets no value from its neighbours here.
  if (centre == 0) return 0;
  uint16_t candidates[8];
  unsigned count = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const int64_t nx = int64_t{x} + dx;
      const int64_t ny = int64_t{y} + dy;
      // Neighbours outside the image are skipped, so a corner pixel has at most three candidates
      // and an edge pixel at most five.
      if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
      const uint16_t n = input[static_cast<uint64_t>(ny) * width + static_cast<uint64_t>(nx)];
      if (n != 0 && abs_diff(n, centre) <= delta) candidates[count++] = n;
    }
  }
  // Fewer than two candidates removes the pixel, which is the same rule the vector kernel keeps.
  if (count < 2) return 0;
  // Index count / 2 gives the upper median, as the kernel's pick does. For example, with four
  // candidates this returns the third smallest.
  std::nth_element(candidates, candidates + count / 2, candidates + count);
  return candidates[count / 2];
}

// The operations SpatialKernel needs, over eight 16-bit lanes.
struct Sse2Lanes {
  using Vec = __m128i;
  static constexpr uint64_t kCount = 8;
  static Vec load(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(uint16_t* p, Vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static Vec set1(uint16_t v) { return _mm_set1_epi16(static_cast<short>(v)); }
  static Vec zero() { return _mm_setzero_si128(); }
  static Vec subs(Vec a, Vec b) { return _mm_subs_epu16(a, b); }
  static Vec add(Vec a, Vec b) { return _mm_add_epi16(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm_sub_epi16(a, b); }
  static Vec cmpeq(Vec a, Vec b) { return _mm_cmpeq_epi16(a, b); }
  static Vec or_(Vec a, Vec b) { return _mm_or_si128(a, b); }
  static Vec and_(Vec a, Vec b) { return _mm_and_si128(a, b); }
  static Vec xor_(Vec a, Vec b) { return _mm_xor_si128(a, b); }
  static Vec andnot(Vec a, Vec b) { return _mm_andnot_si128(a, b); }
  static Vec shift_right_1(Vec a) { return _mm_srli_epi16(a, 1); }
  // SSE2 has only signed 16-bit min/max: values are sorted biased by 0x8000.
  static Vec to_sortable(Vec a) { return _mm_xor_si128(a, set1(0x8000)); }
  // XOR with 0x8000 undoes the bias. Under the bias, 0 becomes -32768, the smallest signed value,
  // and 0xFFFF becomes 0x7FFF, the largest, so signed min/max order the values as unsigned.
  static Vec from_sortable(Vec a) { return _mm_xor_si128(a, set1(0x8000)); }
  static Vec sort_min(Vec a, Vec b) { return _mm_min_epi16(a, b); }
  static Vec sort_max(Vec a, Vec b) { return _mm_max_epi16(a, b); }
};

// The first and last rows, and every row of an image narrower than ten, go through filter_pixel
// alone, because the kernel reads the rows above and below and at least one eight-pixel step must
// fit between the border columns.
void filter_image(const uint16_t* input, uint32_t width, uint32_t height, uint16_t delta, uint16_t* output) {
  const bool has_avx2 = vector_path() == VectorPath::kAvx2;
  for (uint32_t y = 0; y < height; ++y) {
    const uint64_t row = uint64_t{y} * width;
    uint64_t x = 0;
    if (y > 0 && y + 1 < height && width >= 2 + Sse2Lanes::kCount) {
      // Interior pixels in vector steps; the border columns and what the
      // steps leave over go pixel by pixel.
      output[row] = filter_pixel(input, width, height, 0, y, delta);
      const uint64_t end = width - 1;
      // AVX2 covers what whole sixteen-pixel steps can from column 1, SSE2 continues in
      // eight-pixel steps, and filter_pixel takes the rest. For example, at width 40, end is 39:
      // AVX2 stops at 33, no eight-pixel step fits in 33..38, and columns 33 to 39 go pixel by
      // pixel.
      x = has_avx2 ? spatial_filter_span_avx2(input, row, width, 1, end, delta, output) : 1;
      const uint64_t whole = x + (end - x) / Sse2Lanes::kCount * Sse2Lanes::kCount;
      SpatialKernel<Sse2Lanes>::filter_span(input, row, width, x, whole, delta, output);
      x = whole;
    }
    // This finishes each row: the leftover columns, the last border column, or the whole of any
    // row that took no vector path.
    for (; x < width; ++x) output[row + x] = filter_pixel(input, width, height, static_cast<uint32_t>(x), y, delta);
  }
}

kvz_status depth_spatial_filter(const uint16_t* input, uint32_t width, uint32_t height, uint16_t delta_mm,
                                uint16_t* output, size_t output_capacity) {
  static constexpr FilterBufferTexts kTexts{"spatial filter buffers do not match the declared geometry",
                                            "spatial filter does not support input/output overlap"};
  // Both checks run before anything is written, so a rejected call leaves the output untouched.
  const kvz_status checked = check_filter_buffers(input, width, height, output, output_capacity, kTexts);
  if (checked != KVZ_STATUS_OK) return checked;
  // A delta of 0 turns the filter off: the output is an exact copy and no pixel is removed.
  if (delta_mm == 0) {
    std::memcpy(output, input, pixel_count(width, height) * 2);
  } else {
    filter_image(input, width, height, delta_mm, output);
  }
  return KVZ_STATUS_OK;
}

}  // namespace
}  // namespace kvz

extern "C" kvz_status kvz_depth_spatial_filter(const uint16_t* input, uint32_t width, uint32_t height,
                                               uint16_t delta_mm, uint16_t* output, size_t output_capacity) noexcept {
  return kvz::at_boundary(
      [&] { return kvz::depth_spatial_filter(input, width, height, delta_mm, output, output_capacity); });
}
