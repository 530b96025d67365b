// Edge-preserving spatial filter: each measured pixel becomes the upper
// median of those of its eight neighbours that are measured and within
// delta of it; a pixel with fewer than two such neighbours is removed.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "abi/boundary.h"
#include "depth/filter_buffers.h"

namespace kvz {
namespace {

uint16_t abs_diff(uint16_t a, uint16_t b) noexcept { return a > b ? a - b : b - a; }

// One pixel, any position; serves the image's border and the columns the
// vector loop leaves over.
uint16_t filter_pixel(const uint16_t* input, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                      uint16_t delta) noexcept {
  const uint16_t centre = input[uint64_t{y} * width + x];
  if (centre == 0) return 0;
  uint16_t candidates[8];
  unsigned count = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const int64_t nx = int64_t{x} + dx;
      const int64_t ny = int64_t{y} + dy;
      if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
      const uint16_t n = input[static_cast<uint64_t>(ny) * width + static_cast<uint64_t>(nx)];
      if (n != 0 && abs_diff(n, centre) <= delta) candidates[count++] = n;
    }
  }
  if (count < 2) return 0;
  std::nth_element(candidates, candidates + count / 2, candidates + count);
  return candidates[count / 2];
}

// Eight interior pixels at once. Each neighbour that is not a candidate is
// replaced by 0xFFFF, the eight lanes are sorted with a 19-comparator
// network, and the element at index count / 2 is picked. The sentinels sort
// last and tie only with real 0xFFFF values, so the first `count` sorted
// elements are exactly the sorted candidates.
class EightPixelFilter {
 public:
  explicit EightPixelFilter(uint16_t delta)
      : delta_(_mm_set1_epi16(static_cast<short>(delta))), bias_(_mm_set1_epi16(static_cast<short>(0x8000))) {}

  // `at` points at the first of the eight centre pixels; `stride` is the
  // image width in values.
  __m128i operator()(const uint16_t* at, uint64_t stride) const noexcept {
    const __m128i centre = load(at);
    __m128i lanes[8] = {
        load(at - stride - 1), load(at - stride), load(at - stride + 1), load(at - 1),
        load(at + 1),          load(at + stride - 1), load(at + stride), load(at + stride + 1)};
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_cmpeq_epi16(zero, zero);
    __m128i minus_count = zero;
    for (__m128i& lane : lanes) {
      const __m128i difference = _mm_or_si128(_mm_subs_epu16(lane, centre), _mm_subs_epu16(centre, lane));
      const __m128i close = _mm_cmpeq_epi16(_mm_subs_epu16(difference, delta_), zero);
      const __m128i valid = _mm_andnot_si128(_mm_cmpeq_epi16(lane, zero), close);
      minus_count = _mm_add_epi16(minus_count, valid);
      // SSE2 only has signed 16-bit min/max: sort the values biased by 0x8000.
      lane = _mm_xor_si128(_mm_or_si128(lane, _mm_xor_si128(valid, ones)), bias_);
    }
    sort8(lanes);
    const __m128i half = _mm_srli_epi16(_mm_sub_epi16(zero, minus_count), 1);
    __m128i result = zero;  // counts 0 and 1 give half 0: the pixel is removed
    for (int k = 1; k <= 4; ++k) {
      const __m128i pick = _mm_cmpeq_epi16(half, _mm_set1_epi16(static_cast<short>(k)));
      result = _mm_or_si128(result, _mm_and_si128(pick, _mm_xor_si128(lanes[k], bias_)));
    }
    return _mm_andnot_si128(_mm_cmpeq_epi16(centre, zero), result);
  }

 private:
  static __m128i load(const uint16_t* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

  static void exchange(__m128i* lanes, int a, int b) noexcept {
    const __m128i low = _mm_min_epi16(lanes[a], lanes[b]);
    lanes[b] = _mm_max_epi16(lanes[a], lanes[b]);
    lanes[a] = low;
  }

  static void sort8(__m128i* lanes) noexcept {
    static constexpr int kNetwork[19][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6},
                                            {3, 7}, {0, 1}, {2, 3}, {4, 5}, {6, 7}, {2, 4}, {3, 5},
                                            {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};
    for (const auto& pair : kNetwork) exchange(lanes, pair[0], pair[1]);
  }

  __m128i delta_;
  __m128i bias_;
};

void filter_image(const uint16_t* input, uint32_t width, uint32_t height, uint16_t delta, uint16_t* output) {
  const EightPixelFilter eight(delta);
  for (uint32_t y = 0; y < height; ++y) {
    const bool interior_row = y > 0 && y + 1 < height;
    uint32_t x = 0;
    if (interior_row && width >= 10) {
      output[uint64_t{y} * width] = filter_pixel(input, width, height, 0, y, delta);
      const uint64_t row = uint64_t{y} * width;
      for (x = 1; x + 8 <= width - 1; x += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + row + x), eight(input + row + x, width));
      }
    }
    for (; x < width; ++x) output[uint64_t{y} * width + x] = filter_pixel(input, width, height, x, y, delta);
  }
}

kvz_status depth_spatial_filter(const uint16_t* input, uint32_t width, uint32_t height, uint16_t delta_mm,
                                uint16_t* output, size_t output_capacity) {
  static constexpr FilterBufferTexts kTexts{"spatial filter buffers do not match the declared geometry",
                                            "spatial filter does not support input/output overlap"};
  const kvz_status checked = check_filter_buffers(input, width, height, output, output_capacity, kTexts);
  if (checked != KVZ_STATUS_OK) return checked;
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
