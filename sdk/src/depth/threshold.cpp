// Range threshold: keeps values within [minimum, maximum], zeroes the rest.
#include <immintrin.h>

#include "abi/boundary.h"
#include "depth/image_geometry.h"
#include "depth/vector_path.h"

namespace kvz {
namespace {

// Eight values per step. SSE2 has no unsigned 16-bit compare, so the bounds
// are tested with saturating subtraction: v >= lo <=> sat(lo - v) == 0.
void threshold_values(const uint16_t* input, size_t count, uint16_t minimum, uint16_t upper, uint16_t* output) {
  const __m128i lo = _mm_set1_epi16(static_cast<short>(minimum));
  const __m128i hi = _mm_set1_epi16(static_cast<short>(upper));
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i));
    const __m128i below = _mm_subs_epu16(lo, v);  // 0 when v >= minimum
    const __m128i above = _mm_subs_epu16(v, hi);  // 0 when v <= upper
    // Zero values stay zero whatever the mask says, so no test is needed.
    const __m128i keep = _mm_cmpeq_epi16(_mm_or_si128(below, above), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + i), _mm_and_si128(v, keep));
  }
  for (; i < count; ++i) {
    const uint16_t v = input[i];
    output[i] = v >= minimum && v <= upper ? v : 0;
  }
}

// The same with sixteen values per step, for hosts that have AVX2.
__attribute__((target("avx2"))) void threshold_values_avx2(const uint16_t* input, size_t count, uint16_t minimum,
                                                           uint16_t upper, uint16_t* output) {
  const __m256i lo = _mm256_set1_epi16(static_cast<short>(minimum));
  const __m256i hi = _mm256_set1_epi16(static_cast<short>(upper));
  const __m256i zero = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + i));
    const __m256i outside = _mm256_or_si256(_mm256_subs_epu16(lo, v), _mm256_subs_epu16(v, hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + i),
                        _mm256_and_si256(v, _mm256_cmpeq_epi16(outside, zero)));
  }
  threshold_values(input + i, count - i, minimum, upper, output + i);
}

kvz_status depth_threshold(const uint16_t* input, size_t count, uint16_t minimum_mm, uint16_t maximum_mm,
                           uint16_t* output, size_t output_capacity) {
  if (input == nullptr || output == nullptr || output_capacity < count || !fits_signed_size(count) ||
      (maximum_mm != 0 && maximum_mm < minimum_mm)) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "invalid depth threshold arguments");
  }
  if (output != input && ranges_overlap(input, count * 2, output, count * 2)) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "threshold filter does not support partial input/output overlap");
  }
  const uint16_t upper = maximum_mm == 0 ? uint16_t{0xFFFF} : maximum_mm;
  if (vector_path() == VectorPath::kAvx2) {
    threshold_values_avx2(input, count, minimum_mm, upper, output);
  } else {
    threshold_values(input, count, minimum_mm, upper, output);
  }
  return KVZ_STATUS_OK;
}

}  // namespace
}  // namespace kvz

extern "C" kvz_status kvz_depth_threshold(const uint16_t* input, size_t count, uint16_t minimum_mm,
                                          uint16_t maximum_mm, uint16_t* output, size_t output_capacity) noexcept {
  return kvz::at_boundary(
      [&] { return kvz::depth_threshold(input, count, minimum_mm, maximum_mm, output, output_capacity); });
}
