// Validity of pinhole intrinsics, and their adjustment to a crop that is
// scaled to a new output size.
#include "point_cloud/geometry.h"

#include <cmath>

#include "abi/boundary.h"

namespace kvz {

// Each check runs only after the one before it passes, so the fields are read only from a record
// whose header passed. The point-cloud code divides by fx and fy, so both must be positive.
bool intrinsics_valid(const kvz_intrinsics* intrinsics) noexcept {
  return header_ok(intrinsics) && intrinsics->width != 0 && intrinsics->height != 0 &&
         std::isfinite(intrinsics->fx) && std::isfinite(intrinsics->fy) && std::isfinite(intrinsics->cx) &&
         std::isfinite(intrinsics->cy) && intrinsics->fx > 0.0f && intrinsics->fy > 0.0f;
}

namespace {

constexpr const char* kBadGeometryText = "intrinsics crop/output geometry is invalid";

// start + length <= limit, without overflow.
bool fits_within(uint32_t start, uint32_t length, uint32_t limit) noexcept {
  // Widening to 64 bits keeps the sum exact. Start 4294967295 with length 2 would wrap to 1 in 32
  // bits and pass a limit of 640.
  return uint64_t{start} + length <= limit;
}

kvz_status intrinsics_adjust(const kvz_intrinsics* input, uint32_t crop_x, uint32_t crop_y, uint32_t crop_width,
                             uint32_t crop_height, uint32_t output_width, uint32_t output_height,
                             kvz_intrinsics* output) {
  if (!intrinsics_valid(input)) return fail(KVZ_STATUS_INVALID_ARGUMENT, kBadGeometryText);
  if (!header_ok(output)) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT,
                "intrinsics output is null, too small, or uses an unsupported ABI version");
  }
  // Every rejection returns before output is written, so a failed call leaves the caller's record
  // as it was.
  if (crop_width == 0 || crop_height == 0 || output_width == 0 || output_height == 0 ||
      !fits_within(crop_x, crop_width, input->width) || !fits_within(crop_y, crop_height, input->height)) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, kBadGeometryText);
  }
  const float sx = static_cast<float>(output_width) / static_cast<float>(crop_width);
  const float sy = static_cast<float>(output_height) / static_cast<float>(crop_height);
  kvz_intrinsics result = result_for(output);
  result.width = output_width;
  result.height = output_height;
  result.fx = input->fx * sx;
  result.fy = input->fy * sy;
  // The crop shifts the principal point by its origin, then the whole crop is scaled. Take a
  // 640x480 camera with fx 500 and cx 320, cropped at x 160 to width 320 and output at width 640.
  // That gives sx 2, fx 1000 and cx (320 - 160) * 2 = 320.
  result.cx = (input->cx - static_cast<float>(crop_x)) * sx;
  result.cy = (input->cy - static_cast<float>(crop_y)) * sy;
  copy_out(output, result);
  return KVZ_STATUS_OK;
}

}  // namespace
}  // namespace kvz

extern "C" kvz_status kvz_intrinsics_adjust(const kvz_intrinsics* input, uint32_t crop_x, uint32_t crop_y,
                                            uint32_t crop_width, uint32_t crop_height, uint32_t output_width,
                                            uint32_t output_height, kvz_intrinsics* output) noexcept {
  return kvz::at_boundary(
      [&] {
        return kvz::intrinsics_adjust(input, crop_x, crop_y, crop_width, crop_height, output_width, output_height,
                                      output);
      },
      {.unknown_exception_text = "unknown error while adjusting camera intrinsics"});
}
