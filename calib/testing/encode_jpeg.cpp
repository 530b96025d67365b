#include "calib/testing/encode_jpeg.h"

#include <memory>

#include <turbojpeg.h>

namespace calib::testing {

std::vector<std::uint8_t> encode_jpeg_gray(const GrayImage& image, int quality) {
  const std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), tjDestroy);
  if (!encoder) return {};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(encoder.get(), image.pixels.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height),
                  TJPF_GRAY, &out, &size, TJSAMP_GRAY, quality, 0) != 0) {
    tjFree(out);
    return {};
  }
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  return bytes;
}

}  // namespace calib::testing
