#pragma once
// Encodes a grey picture as a baseline greyscale JPEG, as the camera's
// infrared eyes deliver them, and colour pictures. Test utility only.

#include <cstdint>
#include <vector>

#include "calib/image.h"

namespace calib::testing {

// Empty when the encoder fails.
std::vector<std::uint8_t> encode_jpeg_gray(const GrayImage& image, int quality = 90);

// `rgb`: width × height pixels of three bytes, row-major. Baseline 4:2:0.
// Empty when the encoder fails.
std::vector<std::uint8_t> encode_jpeg_rgb(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                          std::uint32_t height, int quality = 90);

}  // namespace calib::testing
