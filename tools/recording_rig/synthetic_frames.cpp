/*
 * Generates deterministic synthetic frames for the recording rig: equal arguments always give
 * equal bytes. depth_image fills a little-endian 16-bit buffer from depth_sample, a ramp that
 * shifts four columns per frame with scattered zero holes. ir_jpeg draws a grey gradient crossed
 * by a 16-pixel bright bar that moves seven columns per frame, 24 columns further on for side 1.
 * It then compresses the image with TurboJPEG.
 */
#include "tools/recording_rig/synthetic_frames.h"

#include <turbojpeg.h>

#include <cstring>
#include <memory>

namespace recording_rig {

std::uint16_t depth_sample(std::uint32_t x, std::uint32_t y, std::uint64_t frame, std::uint32_t width) {
  // Zero at the first column of an 8x8 cell whenever the cell's diagonal index plus frame is a
  // multiple of 13, for example x=0, y=0, frame=13.
  if ((x / 8 + y / 8 + frame) % 13 == 0 && x % 8 == 0) return 0;
  const std::uint64_t column = (x + 4 * frame) % width;
  const std::uint64_t span = width > 1 ? width - 1 : 1;
  // Runs from 200 at column 0 to 10000 at column width-1. span keeps a width of 1 from dividing by
  // zero.
  return static_cast<std::uint16_t>(200 + column * 9800 / span);
}

std::vector<std::byte> depth_image(std::uint32_t width, std::uint32_t height, std::uint64_t frame) {
  std::vector<std::byte> bytes(std::size_t{width} * height * 2);
  std::size_t at = 0;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint16_t v = depth_sample(x, y, frame, width);
      bytes[at++] = std::byte(v & 0xFF);  // little-endian, as the device sends it
      bytes[at++] = std::byte(v >> 8);
    }
  return bytes;
}

std::expected<std::vector<std::byte>, std::string> ir_jpeg(std::uint32_t width, std::uint32_t height,
                                                           std::uint64_t frame, int side) {
  std::vector<unsigned char> grey(std::size_t{width} * height);
  const std::uint64_t bar = (frame * 7 + static_cast<std::uint64_t>(side) * 24) % width;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool on_bar = x >= bar && x < bar + 16;
      grey[std::size_t{y} * width + x] = on_bar ? 250 : static_cast<unsigned char>((x + y) * 180 / (width + height));
    }
  // tjDestroy releases the handle on every return path.
  const std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return std::unexpected(std::string("TurboJPEG could not start"));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), grey.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_GRAY, &out, &size,
                  TJSAMP_GRAY, 85, TJFLAG_FASTDCT) != 0) {
    std::string why = tjGetErrorStr2(tj.get());
    // The output buffer is freed on failure too.
    tjFree(out);
    return std::unexpected(why);
  }
  std::vector<std::byte> jpeg(size);
  std::memcpy(jpeg.data(), out, size);
  tjFree(out);
  return jpeg;
}

}  // namespace recording_rig
