/*
 * Checks the geometry of a payload of 16-bit little-endian depth samples once, then writes the
 * payload as a PGM, a 16-bit grey PNG or a false-colour PNG. Rows are read from y × stride, so any
 * padding after 2 × width bytes is skipped. For the PGM and the grey PNG, big_endian_row swaps
 * each byte pair into a reused row. For the colour PNG, each row's samples go through the colour
 * table. Both PNG writers let encode_png pull rows through a callback.
 */
#include "app/capture/depth_pictures.h"

#include <png.h>

#include <vector>

#include <fmt/format.h>

#include "app/capture/png_encoder.h"

namespace capture {
namespace {

// One row in PNG and PGM byte order: most significant byte first.
void big_endian_row(const DepthPicture& depth, std::uint32_t y, std::span<std::uint8_t> out) {
  const std::uint8_t* in = depth.payload.data() + std::size_t{y} * depth.stride_bytes;
  for (std::uint32_t x = 0; x < depth.width; ++x) {
    // Swaps each pair: bytes 0x34 0x12 (the value 0x1234) are written as 0x12 0x34.
    out[2 * std::size_t{x}] = in[2 * std::size_t{x} + 1];
    out[2 * std::size_t{x} + 1] = in[2 * std::size_t{x}];
  }
}

}  // namespace

std::uint16_t DepthPicture::sample(std::uint32_t x, std::uint32_t y) const {
  const std::size_t at = std::size_t{y} * stride_bytes + 2 * std::size_t{x};
  // No bounds check here; it relies on the geometry that checked_depth_picture accepted.
  return static_cast<std::uint16_t>(payload[at] | (payload[at + 1] << 8));
}

std::expected<DepthPicture, SnapshotError> checked_depth_picture(std::span<const std::uint8_t> payload,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t stride_bytes) {
  // A stride of 0 is refused, and a width of 640 needs a stride of at least 1280. The products are
  // taken in 64 bits, so, for example, a stride of 4,000,000,000 times a height of 2 cannot wrap.
  const bool stride_ok = stride_bytes > 0 && std::uint64_t{stride_bytes} >= 2 * std::uint64_t{width};
  // The size must match exactly, so a short payload and trailing extra bytes are both refused.
  if (!stride_ok || payload.size() != std::uint64_t{stride_bytes} * height) {
    return std::unexpected(SnapshotError{SnapshotError::DepthInvalid{}});
  }
  return DepthPicture{payload, width, height, stride_bytes};
}

std::expected<void, SnapshotError> write_depth_pgm(FdSink& sink, const DepthPicture& depth) {
  bool written = sink.append(fmt::format("P5\n{} {}\n65535\n", depth.width, depth.height));
  std::vector<std::uint8_t> row(2 * std::size_t{depth.width});
  // The loop stops at the first failed append; the sink keeps that error for error_text.
  for (std::uint32_t y = 0; written && y < depth.height; ++y) {
    big_endian_row(depth, y, row);
    written = sink.append(row);
  }
  // The || short-circuits, so finish runs only when every append succeeded.
  if (!written || !sink.finish()) return std::unexpected(SnapshotError{SnapshotError::Io{sink.error_text()}});
  return {};
}

std::expected<void, SnapshotError> write_depth_png(FdSink& sink, const DepthPicture& depth) {
  return encode_png(sink,
                    PngLayout{.width = depth.width, .height = depth.height, .color_type = PNG_COLOR_TYPE_GRAY,
                              .bit_depth = 16, .channels = 1},
                    [&depth](std::uint32_t y, std::span<std::uint8_t> out) { big_endian_row(depth, y, out); });
}

std::expected<void, SnapshotError> write_depth_color_png(FdSink& sink, const DepthPicture& depth,
                                                         const DepthColorMap& table) {
  // One row of samples, reused by every call of the callback.
  std::vector<std::uint16_t> samples(depth.width);
  return encode_png(sink,
                    PngLayout{.width = depth.width, .height = depth.height, .color_type = PNG_COLOR_TYPE_RGB,
                              .bit_depth = 8, .channels = 3},
                    [&](std::uint32_t y, std::span<std::uint8_t> out) {
                      for (std::uint32_t x = 0; x < depth.width; ++x) samples[x] = depth.sample(x, y);
                      // Gives width × 3 bytes, the size of the row that encode_png allocates for 3
                      // channels at 8 bits.
                      const std::vector<std::uint8_t> rgb = apply_depth_color_map(table, samples);
                      std::copy(rgb.begin(), rgb.end(), out.begin());
                    });
}

}  // namespace capture
