#pragma once
// The false-colour rendering of a depth picture in a snapshot: a table of
// 65,536 RGB entries indexed by millimetres, near red through far blue,
// with 0 (no depth) black.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace capture {

using DepthColorMap = std::vector<std::array<std::uint8_t, 3>>;  // 65,536 entries

// Built anew for each snapshot: 65,536 polynomial evaluations, then every
// pixel is a lookup.
DepthColorMap depth_color_map();

// Three bytes (red, green, blue) per sample.
std::vector<std::uint8_t> apply_depth_color_map(const DepthColorMap& table, std::span<const std::uint16_t> samples);

}  // namespace capture
