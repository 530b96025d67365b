#pragma once
// Calibration pictures: the encoded bytes of one picture held in memory
// (PNG or JPEG, recognised by content) become the engine's 8-bit grey image.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "calib/error.h"

namespace calib {

// Row-major grey values, top row first, no padding: pixel (x, y) is at
// y * width + x. Always width * height bytes.
struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The label of every picture in error texts: the engine only decodes memory.
inline constexpr const char* kInMemorySource = "<in-memory bytes>";

// Decoded samples above this many bytes are refused before decoding.
inline constexpr std::uint64_t kDecoderMemoryLimit = 512ull * 1024 * 1024;

// Checks the size and the pixel count.
std::expected<GrayImage, CalibError> make_gray_image(std::uint64_t width, std::uint64_t height,
                                                     std::vector<std::uint8_t> pixels);

std::expected<GrayImage, CalibError> decode_grayscale_image(std::span<const std::uint8_t> encoded);

// The picture size a JPEG's frame header declares, read without decoding
// anything. None when the bytes are no JPEG or their headers up to the
// first scan cannot be read: the decoder refuses those before it makes any
// buffer.
struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<PictureSize> jpeg_frame_size(std::span<const std::uint8_t> encoded);

// Decodes independent pictures on all cores; results keep the input order.
std::vector<std::expected<GrayImage, CalibError>> decode_grayscale_images(
    std::span<const std::span<const std::uint8_t>> encoded, unsigned threads = 0);

// The grey byte of one colour pixel whose channels are scaled to 0..1:
// Rec. 709 luminance weights, summed in single precision.
std::uint8_t luminance_byte(float red, float green, float blue);

}  // namespace calib
