#include "app/recording/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace recording {

std::uint32_t crc32_reference(std::uint32_t running, std::span<const std::byte> bytes) {
  return static_cast<std::uint32_t>(::crc32_z(running, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

#if defined(__x86_64__)
namespace {

// Folding with carry-less multiplication in the bit-reflected domain, after
// Gopal et al., "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ" (Intel, 2009). The constants are x^k mod P(x) for the fold
// distances 512±64 (k1, k2), 128±64 (k3, k4) and 64 (k5), and the Barrett
// pair (P(x), floor(x^64 / P(x))), all bit-reflected, for
// P(x) = 0x104C11DB7.
//
#define LQ_CLMUL __attribute__((target("pclmul,sse4.1")))

LQ_CLMUL inline __m128i load(const std::byte* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// x·k folded forward onto the next 16 bytes.
LQ_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Takes and returns the CRC register without zlib's pre- and post-inversion;
// `len` is a multiple of 16 and at least 64.
LQ_CLMUL std::uint32_t fold_crc(const std::byte* p, std::size_t len,
                                                                 std::uint32_t crc) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  len -= 64;
  // Four lanes, 64 bytes a step.
  while (len >= 64) {
    x1 = fold(x1, k1k2, load(p));
    x2 = fold(x2, k1k2, load(p + 16));
    x3 = fold(x3, k1k2, load(p + 32));
    x4 = fold(x4, k1k2, load(p + 48));
    p += 64;
    len -= 64;
  }
  // Lanes into one, then the remaining 16-byte blocks.
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  while (len >= 16) {
    x1 = fold(x1, k3k4, load(p));
    p += 16;
    len -= 16;
  }
  // 128 bits to 64, then Barrett reduction to 32.
  __m128i x2b = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
  x2b = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, low32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5, 0x00), x2b);
  __m128i t = _mm_and_si128(x1, low32);
  t = _mm_clmulepi64_si128(t, barrett, 0x10);
  t = _mm_and_si128(t, low32);
  t = _mm_clmulepi64_si128(t, barrett, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

const bool kHasClmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");

}  // namespace

std::uint32_t crc32(std::uint32_t running, std::span<const std::byte> bytes) {
  if (!kHasClmul || bytes.size() < 64) return crc32_reference(running, bytes);
  const std::size_t folded = bytes.size() & ~std::size_t{15};
  const std::uint32_t crc = ~fold_crc(bytes.data(), folded, ~running);
  return crc32_reference(crc, bytes.subspan(folded));
}
#else
std::uint32_t crc32(std::uint32_t running, std::span<const std::byte> bytes) {
  return crc32_reference(running, bytes);
}
#endif

}  // namespace recording
