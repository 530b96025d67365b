// Arithmetic on image geometry that cannot overflow: widths and heights are
// u32, so every product is formed in 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvz {

// RGBA8 widths must stay below 2^30 so that 4 x width fits in a u32 stride.
inline constexpr uint64_t kMaxRgbaWidth = uint64_t{1} << 30;

inline uint64_t pixel_count(uint32_t width, uint32_t height) noexcept { return uint64_t{width} * height; }

// Bytes from the first row's start to the last row's end; the last row is
// not padded. Needs height >= 1.
inline uint64_t image_bytes(uint64_t row_bytes, uint32_t stride_bytes, uint32_t height) noexcept {
  return row_bytes + uint64_t{stride_bytes} * (height - 1);
}

// A count of elements that is still a valid signed size.
inline bool fits_signed_size(uint64_t count) noexcept { return count <= uint64_t{PTRDIFF_MAX}; }

}  // namespace kvz
