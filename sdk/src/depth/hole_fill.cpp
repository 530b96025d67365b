// Hole filling: an interior pixel without a measurement takes the mean of
// its horizontal and/or vertical neighbour pairs when those agree.
#include <emmintrin.h>

#include <cstring>

#include "abi/boundary.h"
#include "depth/filter_buffers.h"

namespace kvz {
namespace {

struct PairMean {
  bool usable;
  uint32_t mean;
};

PairMean pair_mean(uint16_t a, uint16_t b, uint16_t delta) noexcept {
  const uint32_t difference = a > b ? a - b : b - a;
  return {a != 0 && b != 0 && difference <= delta, (uint32_t{a} + b) / 2};
}

// The value of the hole at `at` (a pointer into the input), from the input
// only, so values filled in this pass never feed other holes.
uint16_t fill_value(const uint16_t* at, uint64_t stride, uint16_t delta) noexcept {
  const PairMean h = pair_mean(at[-1], at[1], delta);
  const PairMean v = pair_mean(at[-static_cast<int64_t>(stride)], at[stride], delta);
  if (h.usable && v.usable) {
    const uint32_t difference = h.mean > v.mean ? h.mean - v.mean : v.mean - h.mean;
    return difference <= delta ? static_cast<uint16_t>((h.mean + v.mean) / 2) : 0;
  }
  if (h.usable) return static_cast<uint16_t>(h.mean);
  if (v.usable) return static_cast<uint16_t>(v.mean);
  return 0;
}

// Eight lanes of the same rule, without branches: a block with holes costs
// the same whatever its pattern, so scattered holes never mispredict.
class EightHoleFiller {
 public:
  explicit EightHoleFiller(uint16_t delta) : delta_(_mm_set1_epi16(static_cast<short>(delta))) {}

  // The fill values of the eight pixels at `at` (meaningful where they are holes).
  __m128i operator()(const uint16_t* at, uint64_t stride) const noexcept {
    const __m128i left = load(at - 1), right = load(at + 1);
    const __m128i above = load(at - stride), below = load(at + stride);
    const __m128i h_ok = pair_usable(left, right);
    const __m128i v_ok = pair_usable(above, below);
    const __m128i h = floor_mean(left, right);
    const __m128i v = floor_mean(above, below);
    const __m128i both = _mm_and_si128(_mm_and_si128(h_ok, v_ok), within_delta(h, v));
    const __m128i only_h = _mm_andnot_si128(v_ok, h_ok);
    const __m128i only_v = _mm_andnot_si128(h_ok, v_ok);
    return _mm_or_si128(_mm_and_si128(both, floor_mean(h, v)),
                        _mm_or_si128(_mm_and_si128(only_h, h), _mm_and_si128(only_v, v)));
  }

 private:
  static __m128i load(const uint16_t* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

  // (a + b) / 2 rounded down, without leaving 16 bits.
  static __m128i floor_mean(__m128i a, __m128i b) noexcept {
    const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi16(1));
    return _mm_sub_epi16(_mm_avg_epu16(a, b), odd);
  }

  __m128i within_delta(__m128i a, __m128i b) const noexcept {
    const __m128i difference = _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
    return _mm_cmpeq_epi16(_mm_subs_epu16(difference, delta_), _mm_setzero_si128());
  }

  __m128i pair_usable(__m128i a, __m128i b) const noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i either_zero = _mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    return _mm_andnot_si128(either_zero, within_delta(a, b));
  }

  __m128i delta_;
};

// Copies one interior row and fills its holes in the same pass. Blocks of
// eight without a hole, the common case in a live image, are only tested.
void copy_and_fill_row(const uint16_t* in_row, uint64_t width, uint16_t delta, uint16_t* out_row) {
  const EightHoleFiller eight(delta);
  const __m128i zero = _mm_setzero_si128();
  out_row[0] = in_row[0];
  uint64_t x = 1;
  for (; x + 8 <= width - 1; x += 8) {
    __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_row + x));
    const __m128i holes = _mm_cmpeq_epi16(values, zero);
    if (_mm_movemask_epi8(holes) != 0) values = _mm_or_si128(values, _mm_and_si128(holes, eight(in_row + x, width)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_row + x), values);
  }
  for (; x < width - 1; ++x) out_row[x] = in_row[x] != 0 ? in_row[x] : fill_value(in_row + x, width, delta);
  out_row[width - 1] = in_row[width - 1];
}

kvz_status depth_hole_fill(const uint16_t* input, uint32_t width, uint32_t height, uint16_t delta_mm,
                           uint16_t* output, size_t output_capacity) {
  static constexpr FilterBufferTexts kTexts{"hole-fill buffers do not match the declared geometry",
                                            "hole-fill does not support input/output overlap"};
  const kvz_status checked = check_filter_buffers(input, width, height, output, output_capacity, kTexts);
  if (checked != KVZ_STATUS_OK) return checked;
  if (delta_mm == 0 || width <= 2 || height <= 2) {
    std::memcpy(output, input, pixel_count(width, height) * 2);
    return KVZ_STATUS_OK;
  }
  std::memcpy(output, input, uint64_t{width} * 2);
  for (uint64_t y = 1; y + 1 < height; ++y) {
    copy_and_fill_row(input + y * width, width, delta_mm, output + y * width);
  }
  std::memcpy(output + (uint64_t{height} - 1) * width, input + (uint64_t{height} - 1) * width, uint64_t{width} * 2);
  return KVZ_STATUS_OK;
}

}  // namespace
}  // namespace kvz

extern "C" kvz_status kvz_depth_hole_fill(const uint16_t* input, uint32_t width, uint32_t height, uint16_t delta_mm,
                                          uint16_t* output, size_t output_capacity) noexcept {
  return kvz::at_boundary([&] { return kvz::depth_hole_fill(input, width, height, delta_mm, output, output_capacity); });
}
