// The colour maps of the host depth utilities, as 256-entry palettes indexed
// by an 8-bit level. Level 0 is "no measurement" and is black in every map,
// so colouring never needs a branch on it.
#pragma once

#include <array>
#include <cstdint>

#include "kvz/kvz.h"

namespace kvz {

struct Rgb {
  uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
using RgbTable = std::array<Rgb, 256>;

// The published tables, entry for entry (kTurboTable, kViridisTable,
// kMagmaTable).
#include "depth/color_map_tables.inc"

inline constexpr uint32_t kLastColorMap = KVZ_COLOR_MAP_MAGMA;

// The published table of map 1 to 3, or the grey ramp for map 0.
const RgbTable& published_table(uint32_t map) noexcept;

// The palette of a map (at most kLastColorMap): entry 0 black, entry q the
// map's colour for level q.
const RgbTable& rgb_palette(uint32_t map) noexcept;
// The same palette as RGBA8 pixels with alpha 255, in memory byte order.
const std::array<uint32_t, 256>& rgba_palette(uint32_t map) noexcept;

}  // namespace kvz
