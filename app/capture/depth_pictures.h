#pragma once
// The three pictures of a depth member: a 16-bit binary greymap, a 16-bit
// greyscale PNG and the false-colour PNG. Each holds exactly width × height
// pixels; the padding at the end of each stride-long row is dropped.

#include <cstdint>
#include <expected>
#include <span>

#include "app/capture/depth_color_map.h"
#include "app/capture/fd_sink.h"
#include "app/capture/snapshot_error.h"

namespace capture {

// A depth payload whose geometry was checked: stride ≥ 2 × width and
// payload size = stride × height. Samples are little-endian.
struct DepthPicture {
  std::span<const std::uint8_t> payload;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride_bytes = 0;

  std::uint16_t sample(std::uint32_t x, std::uint32_t y) const;
};

// The picture if the geometry holds, else DepthInvalid. Sizes are computed
// in 64 bits.
std::expected<DepthPicture, SnapshotError> checked_depth_picture(std::span<const std::uint8_t> payload,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t stride_bytes);

// "P5\n{w} {h}\n65535\n", then the samples most significant byte first.
// Each writer finishes its file (flush and fsync).
std::expected<void, SnapshotError> write_depth_pgm(FdSink& sink, const DepthPicture& depth);
// Colour type 0, bit depth 16.
std::expected<void, SnapshotError> write_depth_png(FdSink& sink, const DepthPicture& depth);
// Colour type 2, bit depth 8, each pixel the table entry of its sample.
std::expected<void, SnapshotError> write_depth_color_png(FdSink& sink, const DepthPicture& depth,
                                                         const DepthColorMap& table);

}  // namespace capture
