// The spatial filter's vector core for hosts with AVX2: sixteen pixels per
// step and native unsigned 16-bit min/max. Only called after a CPU check.
#include "depth/spatial_filter_avx2.h"

#include <immintrin.h>

#include <cstdint>

// Everything defined below is compiled for AVX2; the includes above are not.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "depth/spatial_kernel.h"

namespace kvz {
namespace {

// The same interface as Sse2Lanes over sixteen lanes. AVX2 has unsigned 16-bit min/max, so values
// need no bias to sort.
struct Avx2Lanes {
  using Vec = __m256i;
  static constexpr uint64_t kCount = 16;
  static Vec load(const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(uint16_t* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static Vec set1(uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  static Vec zero() { return _mm256_setzero_si256(); }
  static Vec subs(Vec a, Vec b) { return _mm256_subs_epu16(a, b); }
  static Vec add(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm256_sub_epi16(a, b); }
  static Vec cmpeq(Vec a, Vec b) { return _mm256_cmpeq_epi16(a, b); }
  static Vec or_(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  static Vec and_(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  static Vec xor_(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
  static Vec andnot(Vec a, Vec b) { return _mm256_andnot_si256(a, b); }
  static Vec shift_right_1(Vec a) { return _mm256_srli_epi16(a, 1); }
  // Identity, because sort_min and sort_max already compare as unsigned.
  static Vec to_sortable(Vec a) { return a; }
  static Vec from_sortable(Vec a) { return a; }
  static Vec sort_min(Vec a, Vec b) { return _mm256_min_epu16(a, b); }
  static Vec sort_max(Vec a, Vec b) { return _mm256_max_epu16(a, b); }
};

}  // namespace

// This function has external linkage so the SSE2 unit can call it, while the kernel it
// instantiates stays internal to this AVX2-compiled unit.
uint64_t spatial_filter_span_avx2(const uint16_t* input, uint64_t row, uint64_t stride, uint64_t x, uint64_t end,
                                  uint16_t delta, uint16_t* output) {
  // The span is rounded down to whole sixteen-pixel steps. For example, x 1 and end 39 give 1 + 38
  // / 16 × 16 = 33. If fewer than sixteen pixels remain, whole equals x and nothing is written.
  const uint64_t whole = x + (end - x) / Avx2Lanes::kCount * Avx2Lanes::kCount;
  SpatialKernel<Avx2Lanes>::filter_span(input, row, stride, x, whole, delta, output);
  // The caller resumes at the returned column with its narrower steps.
  return whole;
}

}  // namespace kvz

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
