// The vector core of the spatial filter, written once for any lane width.
// `Lanes` supplies the vector type and its operations (SSE2 in
// spatial_filter.cpp, AVX2 in spatial_filter_avx2.cpp). Everything here has
// internal linkage and uses no library templates, so the AVX2 translation
// unit can compile it for AVX2 without lending AVX2 code to the rest of the
// program.
#pragma once

#include <cstdint>

namespace kvz {
namespace {

// Lanes pixels at once. Each neighbour that is not a candidate is replaced
// by 0xFFFF, the eight neighbour vectors are sorted lane by lane with a
// 19-comparator network, and the element at index count / 2 is picked. The
// sentinels sort last and tie only with real 0xFFFF values, so the first
// `count` sorted elements are exactly the sorted candidates.
template <class Lanes>
struct SpatialKernel {
  using Vec = typename Lanes::Vec;

  // Filters the pixels [x, end) of an interior row, `end - x` a multiple of
  // Lanes::kCount; `row` is the row's offset in values, `stride` the width.
  static void filter_span(const uint16_t* input, uint64_t row, uint64_t stride, uint64_t x, uint64_t end,
                          uint16_t delta, uint16_t* output) {
    const Vec delta_v = Lanes::set1(delta);
    for (; x < end; x += Lanes::kCount) Lanes::store(output + row + x, block(input + row + x, stride, delta_v));
  }

  static Vec block(const uint16_t* at, uint64_t stride, Vec delta) {
    const Vec centre = Lanes::load(at);
    Vec lanes[8] = {Lanes::load(at - stride - 1), Lanes::load(at - stride), Lanes::load(at - stride + 1),
                    Lanes::load(at - 1),          Lanes::load(at + 1),      Lanes::load(at + stride - 1),
                    Lanes::load(at + stride),     Lanes::load(at + stride + 1)};
    const Vec zero = Lanes::zero();
    const Vec ones = Lanes::cmpeq(zero, zero);
    Vec minus_count = zero;
    for (Vec& lane : lanes) {
      const Vec difference = Lanes::or_(Lanes::subs(lane, centre), Lanes::subs(centre, lane));
      const Vec close = Lanes::cmpeq(Lanes::subs(difference, delta), zero);
      const Vec valid = Lanes::andnot(Lanes::cmpeq(lane, zero), close);
      minus_count = Lanes::add(minus_count, valid);
      lane = Lanes::to_sortable(Lanes::or_(lane, Lanes::xor_(valid, ones)));
    }
    sort8(lanes);
    const Vec half = Lanes::shift_right_1(Lanes::sub(zero, minus_count));
    Vec result = zero;  // counts 0 and 1 give half 0: the pixel is removed
    for (int k = 1; k <= 4; ++k) {
      const Vec pick = Lanes::cmpeq(half, Lanes::set1(static_cast<uint16_t>(k)));
      result = Lanes::or_(result, Lanes::and_(pick, Lanes::from_sortable(lanes[k])));
    }
    return Lanes::andnot(Lanes::cmpeq(centre, zero), result);
  }

  static void exchange(Vec* lanes, int a, int b) {
    const Vec low = Lanes::sort_min(lanes[a], lanes[b]);
    lanes[b] = Lanes::sort_max(lanes[a], lanes[b]);
    lanes[a] = low;
  }

  // Only sorted elements 1 to 4 are read, so the last comparator of the
  // optimal 19, which orders elements 5 and 6, is left out.
  static void sort8(Vec* lanes) {
    static constexpr int kNetwork[18][2] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 1},
                                            {2, 3}, {4, 5}, {6, 7}, {2, 4}, {3, 5}, {1, 4}, {3, 6}, {1, 2}, {3, 4}};
    for (const auto& pair : kNetwork) exchange(lanes, pair[0], pair[1]);
  }
};

}  // namespace
}  // namespace kvz
