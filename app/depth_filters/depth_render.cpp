/*
 * Turns one Depth16 frame into a KVZR payload of RGBA pixels. render_depth_rgba checks the
 * palette, any fixed range and the frame geometry first. It then packs the rows into the session's
 * scratch, runs the optional spatial filter and hole filling on that packed buffer, picks a fixed
 * or smoothed automatic range, and colours each pixel through a table. The pixels start 16 bytes
 * into the payload, and encode_depth_rgba_payload later writes those 16 bytes.
 */
#include "app/depth_filters/depth_render.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/depth_filters/hole_filling.h"
#include "app/depth_filters/render_stages.h"

namespace depth {
namespace {

namespace err = shell::depth_error;

// Pixel count and payload size, checked: a geometry whose sizes do not fit
// this host is refused rather than wrapped.
struct Sizes {
  std::size_t pixels = 0;
  std::size_t payload = 0;
};

// Refuses a zero side or a stride too short for width two-byte values, then computes sizes with
// overflow checks. For example, 640 × 480 with a 1,280-byte stride needs 614,400 input bytes and
// gives 307,200 pixels and a 1,228,816-byte render; the last row's padding must be present too.
std::expected<Sizes, DepthProcessingError> check_geometry(const DepthFrame& frame) {
  if (frame.width == 0 || frame.height == 0 || frame.stride_bytes < 2ull * frame.width) {
    return std::unexpected(err::PayloadGeometry{});
  }
  std::size_t frame_bytes = 0;
  Sizes sizes;
  if (__builtin_mul_overflow(std::size_t{frame.stride_bytes}, std::size_t{frame.height}, &frame_bytes) ||
      __builtin_mul_overflow(std::size_t{frame.width}, std::size_t{frame.height}, &sizes.pixels) ||
      __builtin_mul_overflow(sizes.pixels, std::size_t{4}, &sizes.payload) ||
      __builtin_add_overflow(sizes.payload, kDepthRenderHeaderBytes, &sizes.payload)) {
    return std::unexpected(err::GeometryOverflow{});
  }
  if (frame.payload.size() < frame_bytes) return std::unexpected(err::PayloadGeometry{});
  return sizes;
}

std::expected<void, DepthProcessingError> run_spatial_filter(DepthRenderScratch& scratch, const DepthFrame& frame,
                                                             std::uint16_t delta_mm, SpatialFilterCall filter) {
  // Sizing work from packed gives the SDK an output capacity equal to the input. On success the
  // swap leaves the filtered values in packed and keeps the old buffer as scratch.
  scratch.work.resize(scratch.packed.size());
  if (scratch.packed.size() != std::size_t{frame.width} * frame.height || scratch.work.size() < scratch.packed.size()) {
    return std::unexpected(err::SdkFilter{"spatial filter buffers do not match the declared geometry"});
  }
  const kvz_status status =
      filter(scratch.packed.data(), frame.width, frame.height, delta_mm, scratch.work.data(), scratch.work.size());
  if (status != KVZ_STATUS_OK) {
    const char* text = kvz_get_last_error();
    // An empty or missing SDK message falls back to the numeric status, so the error always
    // carries text.
    return std::unexpected(
        err::SdkFilter{text != nullptr && *text != '\0' ? std::string(text) : fmt::format("SDK status {}", status)});
  }
  std::swap(scratch.packed, scratch.work);
  return {};
}

// Low byte first, whatever the host's byte order.
void put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::expected<DepthRender, DepthProcessingError> render_depth_rgba(const DepthFrame& frame,
                                                                   const DepthRenderOptions& options,
                                                                   std::span<const std::uint8_t> palette,
                                                                   DepthRenderScratch& scratch,
                                                                   SpatialFilterCall spatial_filter) {
  if (palette.size() < kPaletteBytes) return std::unexpected(err::InvalidPalette{});
  if (!options.auto_range &&
      !(0 < options.minimum_depth_mm && options.minimum_depth_mm < options.maximum_depth_mm &&
        options.maximum_depth_mm <= 65535)) {
    return std::unexpected(err::InvalidDisplayRange{});
  }
  auto sizes = check_geometry(frame);
  if (!sizes) return std::unexpected(sizes.error());

  pack_depth_rows(frame, scratch.packed);
  // A delta of 0 turns the filter off even when its flag is set; likewise a radius or delta of 0
  // turns hole filling off.
  if (options.spatial_filter && options.spatial_filter_delta_mm != 0) {
    if (auto filtered = run_spatial_filter(scratch, frame, options.spatial_filter_delta_mm, spatial_filter);
        !filtered) {
      return std::unexpected(filtered.error());
    }
  }
  if (options.hole_filling && options.hole_filling_radius != 0 && options.hole_filling_delta_mm != 0) {
    fill_holes(scratch.packed, scratch.work, frame.width, frame.height, options.hole_filling_radius,
               options.hole_filling_delta_mm);
  }

  // The output is allocated before the smoothing state moves: nothing fails
  // past that point.
  DepthRender render{Bytes(sizes->payload), 0, 0, options.auto_range};
  DisplayRange range{options.minimum_depth_mm, options.maximum_depth_mm};
  if (options.auto_range) {
    // On a switch from fixed to automatic, the old held range and pending count are dropped, so
    // the first automatic frame is adopted at once.
    if (!scratch.last_render_automatic) scratch.smoothing = RangeSmoothing{};
    const AutomaticRange automatic =
        automatic_display_range(scratch.packed, options, scratch.histogram, scratch.smoothing);
    range = automatic.range;
    scratch.smoothing = automatic.next;
  }
  scratch.last_render_automatic = options.auto_range;

  render.display_minimum = range.low;
  render.display_maximum = range.high;
  build_colour_table(scratch.colour_table, palette.first(kPaletteBytes), range);
  // The payload was sized as 16 + 4 × pixels, so the four bytes per value written after the header
  // room fill it exactly.
  colour_pixels(scratch.packed, scratch.colour_table, render.payload.data() + kDepthRenderHeaderBytes);
  return render;
}

Bytes encode_depth_rgba_payload(DepthRender render) {
  // A default-constructed render has an empty payload, and writing the header would run past it,
  // so the process stops instead.
  if (render.payload.size() < kDepthRenderHeaderBytes) {
    std::fputs("encode_depth_rgba_payload: a render without room for its header\n", stderr);
    std::abort();
  }
  std::uint8_t* header = render.payload.data();
  // The header is little-endian: bytes 0–3 are the tag, 4–5 version 1, 6–7 flags with bit 0 for an
  // automatic range, 8–11 the display minimum and 12–15 the display maximum.
  std::memcpy(header, "KVZR", 4);
  put_u16(header + 4, 1);
  put_u16(header + 6, render.auto_range ? 1 : 0);
  put_u32(header + 8, render.display_minimum);
  put_u32(header + 12, render.display_maximum);
  return std::move(render.payload);
}

}  // namespace depth
