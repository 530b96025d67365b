// Colouring depth values and quantized levels through the colour maps.
#include <emmintrin.h>

#include <array>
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

// The same levels for eight values at once. Every quantity is an integer
// below 2^24 and so exact in a float: t = far - clamp(v), n = t * 254 +
// span / 2, and q * span for q <= 254. The quotient n / span estimated with
// a float reciprocal is off by at most one, and the remainder n - q * span
// says which way, so the corrected q is the exact integer quotient.
class EightDepthLevels {
 public:
  EightDepthLevels(uint16_t near_mm, uint16_t far_mm)
      : near_(_mm_set1_epi16(static_cast<short>(near_mm))), far_(_mm_set1_epi16(static_cast<short>(far_mm))),
        span_(_mm_set1_ps(static_cast<float>(far_mm - near_mm))),
        half_span_(_mm_set1_ps(static_cast<float>((far_mm - near_mm) / 2))),
        reciprocal_(_mm_set1_ps(1.0f / static_cast<float>(far_mm - near_mm))) {}

  // The eight levels of values[0..7], level j in byte j.
  uint64_t operator()(const uint16_t* values) const noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
    const __m128i at_least_near = _mm_add_epi16(_mm_subs_epu16(v, near_), near_);
    const __m128i t = _mm_subs_epu16(far_, at_least_near);  // saturates to 0 beyond far
    const __m128i low = quotient(_mm_unpacklo_epi16(t, zero));
    const __m128i high = quotient(_mm_unpackhi_epi16(t, zero));
    __m128i level = _mm_add_epi16(_mm_packs_epi32(low, high), _mm_set1_epi16(1));
    level = _mm_andnot_si128(_mm_cmpeq_epi16(v, zero), level);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(level, zero)));
  }

 private:
  __m128i quotient(__m128i t) const noexcept {
    const __m128 n = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(t), _mm_set1_ps(254.0f)), half_span_);
    __m128 q = _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_mul_ps(n, reciprocal_)));
    const __m128 remainder = _mm_sub_ps(n, _mm_mul_ps(q, span_));
    const __m128 one = _mm_set1_ps(1.0f);
    q = _mm_add_ps(q, _mm_and_ps(_mm_cmpge_ps(remainder, span_), one));
    q = _mm_sub_ps(q, _mm_and_ps(_mm_cmplt_ps(remainder, _mm_setzero_ps()), one));
    return _mm_cvttps_epi32(q);
  }

  __m128i near_, far_;
  __m128 span_, half_span_, reciprocal_;
};

kvz_status colorize_depth(const uint16_t* depth, size_t count, uint16_t near_mm, uint16_t far_mm, uint32_t map,
                          uint8_t* rgb, size_t rgb_capacity) {
  if (depth == nullptr || rgb == nullptr || near_mm >= far_mm || count > std::numeric_limits<size_t>::max() / 3 ||
      map > kLastColorMap || rgb_capacity < count * 3) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "invalid depth colourization arguments");
  }
  if (count == 0) return KVZ_STATUS_OK;
  // Whole 4-byte palette entries are stored: each pixel's fourth byte is
  // overwritten by the next pixel, and only the last pixel is stored as 3.
  const auto& palette = rgba_palette(map);
  const size_t last = count - 1;
  const EightDepthLevels eight(near_mm, far_mm);
  size_t i = 0;
  for (; i + 8 <= last; i += 8) {
    uint64_t levels = eight(depth + i);
    // Four pixels are packed into twelve bytes and written as 8 + 4.
    for (size_t j = 0; j < 8; j += 4, levels >>= 32) {
      const uint64_t c0 = palette[levels & 0xFF] & 0xFFFFFF, c1 = palette[(levels >> 8) & 0xFF] & 0xFFFFFF;
      const uint64_t c2 = palette[(levels >> 16) & 0xFF] & 0xFFFFFF, c3 = palette[(levels >> 24) & 0xFF] & 0xFFFFFF;
      const uint64_t head = c0 | c1 << 24 | c2 << 48;
      const auto tail = static_cast<uint32_t>(c2 >> 16 | c3 << 8);
      std::memcpy(rgb + (i + j) * 3, &head, 8);
      std::memcpy(rgb + (i + j) * 3 + 8, &tail, 4);
    }
  }
  const DepthLevels levels(near_mm, far_mm);
  for (; i < last; ++i) std::memcpy(rgb + i * 3, &palette[levels(depth[i])], 4);
  std::memcpy(rgb + last * 3, &palette[levels(depth[last])], 3);
  return KVZ_STATUS_OK;
}

bool view_is_usable(const kvz_image_view* view) noexcept {
  return header_ok(view) && view->data != nullptr;
}

uint32_t bytes_per_pixel(kvz_pixel_format format) noexcept { return format == KVZ_PIXEL_FORMAT_RGBA8 ? 4 : 1; }

// Four levels per step, their colours stored as one 16-byte write.
void color_gray_row(const uint8_t* in_row, uint32_t width, const std::array<uint32_t, 256>& palette,
                    uint8_t* out_row) noexcept {
  uint64_t x = 0;
  for (; x + 4 <= width; x += 4) {
    uint32_t levels;
    std::memcpy(&levels, in_row + x, 4);
    const __m128i colours = _mm_setr_epi32(static_cast<int>(palette[levels & 0xFF]),
                                           static_cast<int>(palette[(levels >> 8) & 0xFF]),
                                           static_cast<int>(palette[(levels >> 16) & 0xFF]),
                                           static_cast<int>(palette[levels >> 24]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_row + x * 4), colours);
  }
  for (; x < width; ++x) std::memcpy(out_row + x * 4, &palette[in_row[x]], 4);
}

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
      color_gray_row(in_row, width, palette, out_row);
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
