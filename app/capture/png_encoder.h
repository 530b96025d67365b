#pragma once
// PNG encoding with libpng straight into a file we created. libpng reports
// its faults by longjmp; they stop here and come back as values: a failed
// write of the file as Io with the system's text, anything the encoder
// itself refuses as Png.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "app/capture/fd_sink.h"
#include "app/capture/snapshot_error.h"

namespace capture {

struct PngLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color_type = 0;  // PNG_COLOR_TYPE_GRAY or PNG_COLOR_TYPE_RGB
  int bit_depth = 8;   // 8 or 16
  int channels = 1;
};

// Fills one row in PNG byte order (16-bit samples most significant byte
// first). Called between libpng calls, never from inside one.
using PngRowFiller = std::function<void(std::uint32_t row, std::span<std::uint8_t> out)>;

// Encodes the picture into `sink` with libpng's default compression and
// filtering, and finishes the file (flush and fsync).
std::expected<void, SnapshotError> encode_png(FdSink& sink, const PngLayout& layout, const PngRowFiller& fill_row);

}  // namespace capture
