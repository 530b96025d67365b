#pragma once
// Two doubles in one SSE2 register (or whatever the target offers), and a
// lane mask of all ones or all zeros per lane as comparisons give it. The
// passes over a ROI frame go two pixels at a time in these: each lane does
// the same operations the point-by-point code does, so each lane's values
// are the same doubles; only running sums split over the lanes.

#include <bit>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace accuracy {

using Pair = double __attribute__((vector_size(16)));
using Lanes = std::int64_t __attribute__((vector_size(16)));

inline Pair both(double x) { return Pair{x, x}; }

// The lanes of x where keep is set, 0 elsewhere. As a selection, not as
// x's bits and the mask: GCC 12 takes the latter apart lane by lane in
// general registers when the mask comes from a comparison.
inline Pair kept(Lanes keep, Pair x) { return keep ? x : Pair{}; }

// Each lane's magnitude: all bits but the sign.
inline Pair magnitude(Pair x) {
  constexpr Lanes kMagnitude = {0x7FFF'FFFF'FFFF'FFFF, 0x7FFF'FFFF'FFFF'FFFF};
  return std::bit_cast<Pair>(std::bit_cast<Lanes>(x) & kMagnitude);
}

// Bit i set where lane i is. The lanes stay in their register: reading a
// lane out one by one makes GCC rebuild the mask lane by lane in general
// registers, a move between the two register files each way.
inline unsigned lane_bits(Lanes lanes) {
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_pd(std::bit_cast<__m128d>(lanes)));
#else
  return static_cast<unsigned>((lanes[0] & 1) | (lanes[1] & 2));
#endif
}

}  // namespace accuracy
