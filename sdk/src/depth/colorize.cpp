// Colouring depth values and quantized levels through the colour maps.
#include <cstring>
#include <limits>

#include "abi/boundary.h"
#include "depth/color_maps.h"
#include "depth/image_geometry.h"

namespace kvz {
namespace {

// Maps a depth value to a level from 1 (far) to 255 (near), 0 for no
// measurement. The rounded division by the span is done as a multiply by a
// reciprocal: the numerator stays below 2^24 and the span below 2^16, so
// floor(2^40 / span) + 1 is exact for every numerator (n * e * span < 2^40
// with the reciprocal's error e <= 1).
class DepthLevels {
 public:
  DepthLevels(uint16_t near_mm, uint16_t far_mm)
      : near_(near_mm), far_(far_mm), span_(uint32_t{far_mm} - near_mm), half_span_(span_ / 2),
        reciprocal_(((uint64_t{1} << kShift) / span_) + 1) {}

  uint32_t operator()(uint16_t v) const noexcept {
    const uint32_t clamped = v < near_ ? near_ : (v > far_ ? far_ : v);
    const uint64_t numerator = uint64_t{far_ - clamped} * 254 + half_span_;
    const auto level = static_cast<uint32_t>((numerator * reciprocal_) >> kShift) + 1;
    return v == 0 ? 0 : level;
  }

 private:
  static constexpr unsigned kShift = 40;
  uint32_t near_, far_, span_, half_span_;
  uint64_t reciprocal_;
};

kvz_status colorize_depth(const uint16_t* depth, size_t count, uint16_t near_mm, uint16_t far_mm, uint32_t map,
                          uint8_t* rgb, size_t rgb_capacity) {
  if (depth == nullptr || rgb == nullptr || near_mm >= far_mm || count > std::numeric_limits<size_t>::max() / 3 ||
      map > kLastColorMap || rgb_capacity < count * 3) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "invalid depth colourization arguments");
  }
  if (count == 0) return KVZ_STATUS_OK;
  const DepthLevels levels(near_mm, far_mm);
  // Whole 4-byte palette entries are stored: each pixel's fourth byte is
  // overwritten by the next pixel, and only the last pixel is stored as 3.
  const auto& palette = rgba_palette(map);
  const size_t last = count - 1;
  for (size_t i = 0; i < last; ++i) std::memcpy(rgb + i * 3, &palette[levels(depth[i])], 4);
  std::memcpy(rgb + last * 3, &palette[levels(depth[last])], 3);
  return KVZ_STATUS_OK;
}

bool view_is_usable(const kvz_image_view* view) noexcept {
  return header_ok(view) && view->data != nullptr;
}

uint32_t bytes_per_pixel(kvz_pixel_format format) noexcept { return format == KVZ_PIXEL_FORMAT_RGBA8 ? 4 : 1; }

kvz_status apply_color_map(const kvz_image_view* input, uint32_t map, const kvz_image_view* output) {
  if (!view_is_usable(input) || !view_is_usable(output) ||
      (input->format != KVZ_PIXEL_FORMAT_GRAY8 && input->format != KVZ_PIXEL_FORMAT_RGBA8) ||
      output->format != KVZ_PIXEL_FORMAT_RGBA8 || input->width != output->width ||
      input->height != output->height || map > kLastColorMap) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "invalid quantized image views or color map");
  }
  const uint32_t width = input->width;
  const uint32_t height = input->height;
  const uint32_t in_pixel_bytes = bytes_per_pixel(input->format);
  const uint64_t in_row_bytes = uint64_t{width} * in_pixel_bytes;
  const uint64_t out_row_bytes = uint64_t{width} * 4;
  if (width == 0 || height == 0 || width >= kMaxRgbaWidth || input->stride_bytes < in_row_bytes ||
      output->stride_bytes < out_row_bytes) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "image geometry or stride overflows");
  }
  const uint64_t in_needed = image_bytes(in_row_bytes, input->stride_bytes, height);
  const uint64_t out_needed = image_bytes(out_row_bytes, output->stride_bytes, height);
  if (input->size_bytes < in_needed || output->size_bytes < out_needed) {
    return fail(KVZ_STATUS_BUFFER_TOO_SMALL, "image buffer is too small for its declared geometry");
  }
  const bool same_rgba_image = input->format == KVZ_PIXEL_FORMAT_RGBA8 && input->data == output->data &&
                               input->stride_bytes == output->stride_bytes;
  if (!same_rgba_image && ranges_overlap(input->data, in_needed, output->data, out_needed)) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "partial input/output overlap is not supported");
  }

  const auto& palette = rgba_palette(map);
  for (uint32_t y = 0; y < height; ++y) {
    const auto* in_row = static_cast<const uint8_t*>(input->data) + uint64_t{y} * input->stride_bytes;
    auto* out_row = static_cast<uint8_t*>(output->data) + uint64_t{y} * output->stride_bytes;
    // In place, pixel x's level is read before pixel x is written and no
    // later pixel's level is touched, so one forward pass is safe.
    if (in_pixel_bytes == 1) {
      for (uint32_t x = 0; x < width; ++x) std::memcpy(out_row + uint64_t{x} * 4, &palette[in_row[x]], 4);
    } else {
      for (uint32_t x = 0; x < width; ++x) {
        std::memcpy(out_row + uint64_t{x} * 4, &palette[in_row[uint64_t{x} * 4]], 4);
      }
    }
  }
  return KVZ_STATUS_OK;
}

}  // namespace
}  // namespace kvz

extern "C" {

kvz_status kvz_colorize_depth(const uint16_t* depth, size_t count, uint16_t near_mm, uint16_t far_mm, uint32_t map,
                              uint8_t* rgb, size_t rgb_capacity) noexcept {
  return kvz::at_boundary([&] { return kvz::colorize_depth(depth, count, near_mm, far_mm, map, rgb, rgb_capacity); });
}

kvz_status kvz_apply_color_map(const kvz_image_view* input, uint32_t map, const kvz_image_view* output) noexcept {
  return kvz::at_boundary([&] { return kvz::apply_color_map(input, map, output); });
}

}  // extern "C"
