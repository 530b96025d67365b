#pragma once
// The render options and the palette of a depth render, read from the page's
// JSON: as text on the kvzframe scheme's road, as a value on the command's.
// Both readers apply the same rules: the eight keys required, unknown keys
// ignored, a key twice refused, no negatives, fractions or values beyond the
// field's width; an array of the eight values in key order is read as well.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace depth {

struct DepthRenderOptions {
  bool auto_range = false;                   // choose the display range from the frame
  std::uint32_t minimum_depth_mm = 0;        // fixed range, lower end
  std::uint32_t maximum_depth_mm = 0;        // fixed range, upper end
  bool spatial_filter = false;               // the SDK's spatial filter first
  std::uint16_t spatial_filter_delta_mm = 0;  // 0 switches the filter off
  bool hole_filling = false;
  std::uint16_t hole_filling_radius = 0;    // rounds; 0 switches filling off
  std::uint16_t hole_filling_delta_mm = 0;  // largest neighbour spread; 0 switches filling off
};

// 256 RGBA entries in the first 1,024 bytes; the render checks the length.
using Palette = std::vector<std::uint8_t>;

std::expected<DepthRenderOptions, base::json::Error> read_depth_render_options(const base::json::Value& value);
std::expected<DepthRenderOptions, base::json::Error> parse_depth_render_options(std::string_view text);

// A JSON array of integers 0 to 255, any length.
std::expected<Palette, base::json::Error> read_depth_palette(const base::json::Value& value);
std::expected<Palette, base::json::Error> parse_depth_palette(std::string_view text);

}  // namespace depth
