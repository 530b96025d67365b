// The buffer checks that the spatial filter and the hole fill share: both
// read neighbours of the input while writing the output, so the two images
// must not share a byte.
#pragma once

#include "abi/boundary.h"
#include "depth/image_geometry.h"

namespace kvz {

struct FilterBufferTexts {
  const char* geometry;
  const char* overlap;
};

inline kvz_status check_filter_buffers(const uint16_t* input, uint32_t width, uint32_t height,
                                       const uint16_t* output, size_t output_capacity,
                                       const FilterBufferTexts& texts) noexcept {
  const uint64_t count = pixel_count(width, height);
  if (input == nullptr || output == nullptr || width == 0 || height == 0 || !fits_signed_size(count) ||
      output_capacity < count) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, texts.geometry);
  }
  if (ranges_overlap(input, count * 2, output, count * 2)) return fail(KVZ_STATUS_INVALID_ARGUMENT, texts.overlap);
  return KVZ_STATUS_OK;
}

}  // namespace kvz
