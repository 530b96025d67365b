#pragma once

#include <cstdint>

namespace kvz {

// Filters the interior pixels [x, end) of the row at offset `row` in
// sixteen-pixel steps, as far as whole steps go, and returns where it
// stopped. Needs AVX2.
uint64_t spatial_filter_span_avx2(const uint16_t* input, uint64_t row, uint64_t stride, uint64_t x, uint64_t end,
                                  uint16_t delta, uint16_t* output);

}  // namespace kvz
