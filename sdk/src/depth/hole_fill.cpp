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

// Fills the holes of one interior row. Holes are rare in a live depth image,
// so eight values are tested at once and only holes take the slow path.
void fill_row(const uint16_t* in_row, uint64_t width, uint16_t delta, uint16_t* out_row) {
  const __m128i zero = _mm_setzero_si128();
  uint64_t x = 1;
  for (; x + 8 <= width - 1; x += 8) {
    const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_row + x));
    auto holes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(values, zero)));
    while (holes != 0) {
      const uint64_t hole = x + static_cast<unsigned>(__builtin_ctz(holes)) / 2;
      out_row[hole] = fill_value(in_row + hole, width, delta);
      holes &= holes - 1;  // each value sets two mask bits
      holes &= holes - 1;
    }
  }
  for (; x < width - 1; ++x) {
    if (in_row[x] == 0) out_row[x] = fill_value(in_row + x, width, delta);
  }
}

kvz_status depth_hole_fill(const uint16_t* input, uint32_t width, uint32_t height, uint16_t delta_mm,
                           uint16_t* output, size_t output_capacity) {
  static constexpr FilterBufferTexts kTexts{"hole-fill buffers do not match the declared geometry",
                                            "hole-fill does not support input/output overlap"};
  const kvz_status checked = check_filter_buffers(input, width, height, output, output_capacity, kTexts);
  if (checked != KVZ_STATUS_OK) return checked;
  const bool fills = delta_mm != 0 && width > 2 && height > 2;
  // Row by row, so the hole scan reads the row the copy just brought into
  // the cache: one pass over memory.
  for (uint64_t y = 0; y < height; ++y) {
    const uint16_t* in_row = input + y * width;
    uint16_t* out_row = output + y * width;
    std::memcpy(out_row, in_row, uint64_t{width} * 2);
    if (fills && y > 0 && y + 1 < height) fill_row(in_row, width, delta_mm, out_row);
  }
  return KVZ_STATUS_OK;
}

}  // namespace
}  // namespace kvz

extern "C" kvz_status kvz_depth_hole_fill(const uint16_t* input, uint32_t width, uint32_t height, uint16_t delta_mm,
                                          uint16_t* output, size_t output_capacity) noexcept {
  return kvz::at_boundary([&] { return kvz::depth_hole_fill(input, width, height, delta_mm, output, output_capacity); });
}
