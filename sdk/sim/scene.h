// The scene the simulated camera looks at, rendered per image size with the
// camera's intrinsics (calibrated at one size, scaled to the others), so
// tests know the exact depth, point cloud and chessboard corners to expect.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/camera.h"

namespace kvz::sim {

// Intrinsics of an image of width x height, scaled from the calibrated size.
Intrinsics scaled_intrinsics(const Intrinsics& calibrated, std::uint32_t width, std::uint32_t height);

// Depth in millimetres of pixel (u, v); 0 and 65535 where the scene has holes.
std::uint16_t scene_depth_mm(const CameraConfig& config, std::uint32_t width, std::uint32_t height,
                             std::uint32_t u, std::uint32_t v);

std::vector<std::uint16_t> render_depth(const CameraConfig& config, std::uint32_t width, std::uint32_t height);

// The chessboard as the left (or right) infrared camera sees it, 8-bit grey.
// The board is fronto-parallel at chessboard.distance_mm, centred between
// the two cameras; the right camera sits baseline_mm to the right.
std::vector<std::uint8_t> render_infrared(const CameraConfig& config, bool right, std::uint32_t width,
                                          std::uint32_t height);

// Depth as colour (RGB, 3 bytes a pixel) for the pseudo-colour stream.
std::vector<std::uint8_t> render_pseudo_colour(const CameraConfig& config, std::uint32_t width,
                                               std::uint32_t height);

// JPEG of 8-bit grey (channels 1) or RGB (channels 3) pixels; empty on failure.
std::vector<std::uint8_t> encode_jpeg(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                      std::uint32_t height, int channels);

}  // namespace kvz::sim
