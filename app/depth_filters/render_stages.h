#pragma once
// The render's own passes over a frame, apart so the benchmark can time each:
// packing the rows and colouring the packed values through a table.

#include <cstdint>
#include <span>
#include <vector>

#include "app/depth_filters/depth_render.h"
#include "app/depth_filters/display_range.h"

namespace depth {

// The frame's width × height values without the row padding; the geometry
// was checked.
void pack_depth_rows(const DepthFrame& frame, std::vector<std::uint16_t>& packed);

// The RGBA entry of every depth value for `range`: opaque black for 0 and
// 65535, palette entry 0 at and below the minimum, 255 at and above the
// maximum, round(t × 255) between. `palette` holds at least 1,024 bytes.
void build_colour_table(std::vector<std::uint32_t>& table, std::span<const std::uint8_t> palette, DisplayRange range);

// Four bytes a pixel at `out`, one table read each.
void colour_pixels(std::span<const std::uint16_t> packed, const std::vector<std::uint32_t>& table, std::uint8_t* out);

}  // namespace depth
