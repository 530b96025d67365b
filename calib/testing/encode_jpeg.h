#pragma once
// Encodes a grey picture as a baseline greyscale JPEG, as the camera's
// infrared eyes deliver them. Test utility only.

#include <cstdint>
#include <vector>

#include "calib/image.h"

namespace calib::testing {

// Empty when the encoder fails.
std::vector<std::uint8_t> encode_jpeg_gray(const GrayImage& image, int quality = 90);

}  // namespace calib::testing
