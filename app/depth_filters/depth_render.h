#pragma once
// The host depth render: one Depth16 frame to RGBA with a 256-entry palette,
// after the SDK's spatial filter and hole filling, over a fixed or automatic
// display range; and its KVZR payload for the page.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <kvz/kvz.h>

#include "app/depth_filters/depth_render_options.h"
#include "app/depth_filters/display_range.h"
#include "app/shell/live_session_error.h"

namespace depth {

using Bytes = std::vector<std::uint8_t>;
using shell::DepthProcessingError;

// The KVZR header: tag, version, flags, display minimum, display maximum.
inline constexpr std::size_t kDepthRenderHeaderBytes = 16;
inline constexpr std::size_t kPaletteBytes = 1024;

// One Depth16 frame as the stream delivered it: rows of `stride_bytes`,
// each beginning with `width` little-endian values.
struct DepthFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride_bytes = 0;
  std::span<const std::uint8_t> payload;
};

// Reused by every render of one session; buffers grow and are never shrunk.
struct DepthRenderScratch {
  std::vector<std::uint16_t> packed;
  std::vector<std::uint16_t> work;
  std::vector<std::uint32_t> histogram;     // one counter per depth value
  std::vector<std::uint32_t> colour_table;  // one RGBA entry per depth value
  RangeSmoothing smoothing;
  bool last_render_automatic = false;
};

// The RGBA bytes sit in `payload` after room for the KVZR header, so the
// payload needs no second buffer.
struct DepthRender {
  Bytes payload;
  std::uint32_t display_minimum = 0;
  std::uint32_t display_maximum = 0;
  bool auto_range = false;
  std::span<const std::uint8_t> rgba() const {
    return std::span(payload).subspan(kDepthRenderHeaderBytes);
  }
};

// The SDK's spatial filter, kvz_depth_spatial_filter's shape; tests pass one
// that fails.
using SpatialFilterCall = kvz_status (*)(const std::uint16_t* input, std::uint32_t width, std::uint32_t height,
                                         std::uint16_t delta_mm, std::uint16_t* output, std::size_t capacity);

// Renders `frame`. Fails on a palette shorter than 1,024 bytes, a fixed range
// outside 0 < minimum < maximum <= 65535, a frame whose geometry its payload
// does not hold, a size this host cannot address, or a failed spatial
// filter. The smoothing state changes only when the render succeeds.
std::expected<DepthRender, DepthProcessingError> render_depth_rgba(const DepthFrame& frame,
                                                                   const DepthRenderOptions& options,
                                                                   std::span<const std::uint8_t> palette,
                                                                   DepthRenderScratch& scratch,
                                                                   SpatialFilterCall spatial_filter =
                                                                       kvz_depth_spatial_filter);

// Writes the KVZR header in front of the render's RGBA bytes.
Bytes encode_depth_rgba_payload(DepthRender render);

}  // namespace depth
