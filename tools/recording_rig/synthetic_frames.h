#pragma once
// The pictures the rig records: a depth ramp with holes that moves with the
// frame, and an infrared pattern encoded as a real greyscale JPEG.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace recording_rig {

// Depth in millimetres at (x, y) of frame `frame`: a ramp from 200 mm at the
// left edge to 10000 mm at the right, shifted 4 columns per frame, with a
// hole (0) on a sparse diagonal lattice.
std::uint16_t depth_sample(std::uint32_t x, std::uint32_t y, std::uint64_t frame, std::uint32_t width);

std::vector<std::byte> depth_image(std::uint32_t width, std::uint32_t height, std::uint64_t frame);

// A greyscale JPEG of width × height: a diagonal gradient with a bright bar
// that moves with the frame; `side` 0 or 1 offsets the right camera's view.
std::expected<std::vector<std::byte>, std::string> ir_jpeg(std::uint32_t width, std::uint32_t height,
                                                           std::uint64_t frame, int side);

}  // namespace recording_rig
