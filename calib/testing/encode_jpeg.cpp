/*
 * Encodes 8-bit pixel buffers as JPEG in memory with TurboJPEG. Both public functions feed one
 * shared helper, which returns an empty vector on any encoder failure.
 */
#include "calib/testing/encode_jpeg.h"

#include <memory>

#include <turbojpeg.h>

namespace calib::testing {
namespace {

std::vector<std::uint8_t> encode(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                 int pixel_format, int subsampling, int quality) {
  // tjDestroy releases the handle on every return path.
  const std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), tjDestroy);
  if (!encoder) return {};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A pitch of 0 makes TurboJPEG derive the row stride from the width and pixel format, so rows
  // must be packed.
  if (tjCompress2(encoder.get(), pixels, static_cast<int>(width), 0, static_cast<int>(height), pixel_format, &out,
                  &size, subsampling, quality, 0) != 0) {
    // The output buffer is freed on the failure path too.
    tjFree(out);
    return {};
  }
  // Copied into a vector so callers never handle tjFree.
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  return bytes;
}

}  // namespace

std::vector<std::uint8_t> encode_jpeg_gray(const GrayImage& image, int quality) {
  return encode(image.pixels.data(), image.width, image.height, TJPF_GRAY, TJSAMP_GRAY, quality);
}

std::vector<std::uint8_t> encode_jpeg_rgb(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                          std::uint32_t height, int quality) {
  // A buffer of any other size is refused before encoding, because the encoder reads width ×
  // height × 3 bytes.
  if (rgb.size() != std::size_t{width} * height * 3) return {};
  return encode(rgb.data(), width, height, TJPF_RGB, TJSAMP_420, quality);
}

}  // namespace calib::testing
