/*
 * Builds every colour map at compile time: a grey ramp plus the published tables, a copy of each
 * with entry 0 forced to black, and those palettes packed as RGBA8 words. The lookup functions
 * index the arrays directly with no range check, so callers must keep `map` at most kLastColorMap.
 */
#include "depth/color_maps.h"

#include <bit>

namespace kvz {
namespace {

// Red in the low byte lands first in memory only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "RGBA palettes are built for little-endian hosts");

constexpr RgbTable gray_ramp() {
  RgbTable table{};
  for (unsigned level = 0; level < 256; ++level) {
    const auto v = static_cast<uint8_t>(level);
    table[level] = {v, v, v};
  }
  return table;
}

constexpr RgbTable with_black_level_zero(RgbTable table) {
  table[0] = {0, 0, 0};
  return table;
}

constexpr std::array<uint32_t, 256> as_rgba(const RgbTable& table) {
  std::array<uint32_t, 256> rgba{};
  for (size_t i = 0; i < table.size(); ++i) {
    // E.g. r 0x10, g 0x20, b 0x30 packs to 0xFF302010, stored as bytes 10 20 30 FF.
    rgba[i] = uint32_t{table[i].r} | uint32_t{table[i].g} << 8 | uint32_t{table[i].b} << 16 | 0xFF000000u;
  }
  return rgba;
}

constexpr RgbTable kGrayTable = gray_ramp();
// Kept entry for entry, level 0 included; only the palettes below force it black.
constexpr std::array<RgbTable, 4> kPublished = {kGrayTable, kTurboTable, kViridisTable, kMagmaTable};
constexpr std::array<RgbTable, 4> kRgbPalettes = {
    kGrayTable, with_black_level_zero(kTurboTable), with_black_level_zero(kViridisTable),
    with_black_level_zero(kMagmaTable)};
constexpr std::array<std::array<uint32_t, 256>, 4> kRgbaPalettes = {
    as_rgba(kRgbPalettes[0]), as_rgba(kRgbPalettes[1]), as_rgba(kRgbPalettes[2]), as_rgba(kRgbPalettes[3])};

}  // namespace

const RgbTable& published_table(uint32_t map) noexcept { return kPublished[map]; }
const RgbTable& rgb_palette(uint32_t map) noexcept { return kRgbPalettes[map]; }
const std::array<uint32_t, 256>& rgba_palette(uint32_t map) noexcept { return kRgbaPalettes[map]; }

}  // namespace kvz
