/*
 * Runs the per-pixel stages of the depth render. It copies strided rows into a packed buffer,
 * builds a 65,536-entry colour table for a display range, and colours pixels by table lookup.
 * Palette entries and output pixels move as raw four-byte words, so each entry's bytes reach the
 * output in their palette order.
 */
#include "app/depth_filters/render_stages.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace depth {

// Rows are copied byte for byte into uint16_t, and colour_pixels relies on the first of two packed
// entries landing at the lower address.
static_assert(std::endian::native == std::endian::little, "Depth16 rows are copied as host u16 values");

namespace {

std::uint32_t palette_entry(std::span<const std::uint8_t> palette, std::size_t index) {
  std::uint32_t entry = 0;
  std::memcpy(&entry, palette.data() + 4 * index, 4);
  return entry;
}

}  // namespace

void pack_depth_rows(const DepthFrame& frame, std::vector<std::uint16_t>& packed) {
  // Drops each row's padding; check_geometry has ensured stride ≥ 2 × width and at least stride ×
  // height payload bytes.
  packed.resize(std::size_t{frame.width} * frame.height);
  const std::size_t row_bytes = std::size_t{frame.width} * 2;
  for (std::uint32_t row = 0; row < frame.height; ++row) {
    std::memcpy(packed.data() + std::size_t{row} * frame.width,
                frame.payload.data() + std::size_t{row} * frame.stride_bytes, row_bytes);
  }
}

// The colour of every depth value for this range, so the pixel pass is one
// table read per pixel; values outside the range take the end entries.
void build_colour_table(std::vector<std::uint32_t>& table, std::span<const std::uint8_t> palette, DisplayRange range) {
  static constexpr std::uint8_t kInvalid[4] = {0, 0, 0, 255};
  std::uint32_t invalid = 0;
  std::memcpy(&invalid, kInvalid, 4);
  table.resize(65536);
  const std::uint32_t low = std::min<std::uint32_t>(range.low, 65535);
  const std::uint32_t high = std::min<std::uint32_t>(std::max(range.high, low), 65535);
  // Values up to low take entry 0 and values from high take entry 255. For example, with range
  // 910..3090 the value 2000 has t = 0.5 and takes entry llround(127.5) = 128.
  std::fill(table.begin(), table.begin() + low + 1, palette_entry(palette, 0));
  const double scale = std::max(1.0, static_cast<double>(range.high) - static_cast<double>(range.low));
  for (std::uint32_t value = low + 1; value < high; ++value) {
    const double t = std::clamp((static_cast<double>(value) - range.low) / scale, 0.0, 1.0);
    const auto index = std::min<long long>(255, std::llround(t * 255.0));
    table[value] = palette_entry(palette, static_cast<std::size_t>(index));
  }
  std::fill(table.begin() + high, table.end(), palette_entry(palette, 255));
  // Written last, so values that are no measurement are opaque black whatever the range.
  table[0] = invalid;
  table[65535] = invalid;
}

void colour_pixels(std::span<const std::uint16_t> packed, const std::vector<std::uint32_t>& table, std::uint8_t* out) {
  const std::uint32_t* colours = table.data();
  const std::uint16_t* values = packed.data();
  const std::size_t count = packed.size();
  std::size_t i = 0;
  // Two pixels to a 64-bit store: the pass is bound by its stores.
  for (; i + 4 <= count; i += 4) {
    const std::uint64_t first = colours[values[i]] | std::uint64_t{colours[values[i + 1]]} << 32;
    const std::uint64_t second = colours[values[i + 2]] | std::uint64_t{colours[values[i + 3]]} << 32;
    std::memcpy(out + 4 * i, &first, 8);
    std::memcpy(out + 4 * i + 8, &second, 8);
  }
  for (; i < count; ++i) std::memcpy(out + 4 * i, &colours[values[i]], 4);
}

}  // namespace depth
