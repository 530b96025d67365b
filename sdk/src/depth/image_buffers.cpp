// Size and geometry checks of caller buffers.
#include "abi/boundary.h"
#include "depth/image_geometry.h"

namespace kvz {
namespace {

// The byte size of an RGBA8 image whose last row is not padded to the stride. For example, width
// 10, stride 48 and height 3 give 40 + 48 × 2 = 136. A stride below 4 × width, a zero width or
// height, or a width of 2^30 or more fails and leaves `*out_size` unwritten.
kvz_status rgba8_buffer_size(uint32_t width, uint32_t height, uint32_t stride_bytes, uint64_t* out_size) {
  if (out_size == nullptr || width == 0 || height == 0 || width >= kMaxRgbaWidth ||
      stride_bytes < uint64_t{4} * width) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "invalid RGBA8 geometry or stride");
  }
  *out_size = image_bytes(uint64_t{4} * width, stride_bytes, height);
  return KVZ_STATUS_OK;
}

// The count must equal width × height exactly, so a buffer that is larger than the geometry is
// rejected as well as one that is too small.
kvz_status check_depth_buffer(const uint16_t* depth, size_t count, uint32_t width, uint32_t height) {
  if (depth == nullptr || width == 0 || height == 0 || count != pixel_count(width, height)) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "depth buffer does not match the declared geometry");
  }
  return KVZ_STATUS_OK;
}

}  // namespace
}  // namespace kvz

extern "C" {

kvz_status kvz_rgba8_buffer_size(uint32_t width, uint32_t height, uint32_t stride_bytes,
                                 uint64_t* out_size) noexcept {
  return kvz::at_boundary([&] { return kvz::rgba8_buffer_size(width, height, stride_bytes, out_size); });
}

kvz_status kvz_check_depth_buffer(const uint16_t* depth, size_t count, uint32_t width, uint32_t height) noexcept {
  return kvz::at_boundary([&] { return kvz::check_depth_buffer(depth, count, width, height); });
}

}  // extern "C"
