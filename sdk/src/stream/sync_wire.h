// The camera's in-band timing data: the 20-byte "KVZF" sync trailer (in
// Depth16 images and JPEG APP15 segments) and the UVC payload-header blocks
// of the metadata node. Pure functions over byte spans: no device access,
// safe on any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kvz {

inline constexpr std::size_t kSyncTrailerBytes = 20;

// The trailer's device time stamp (microseconds) when `bytes` begins with a
// valid trailer: magic, version 1, size 20, FNV-1a check, time stamp not 0.
std::optional<std::uint64_t> parse_sync_trailer(std::span<const std::uint8_t> bytes);

struct FoundTrailer {
  std::size_t offset = 0;
  std::uint64_t timestamp_us = 0;
};

// The last valid trailer at an even offset, searched backwards from
// (size - 20) rounded down to even.
std::optional<FoundTrailer> find_depth_trailer(std::span<const std::uint8_t> bytes);

// Copies `height` rows of `row_bytes` from driver rows of `stride` bytes
// into `payload` (height x row_bytes). A trailer found in the driver buffer
// is zeroed where its bytes landed in copied pixels: its offset is in driver
// rows, so each byte is mapped to its row and column; bytes that sat in row
// padding were never copied. `used` must hold stride x height bytes. A
// stride of 0 (a mode without pixels) copies and zeroes nothing.
void pack_depth_rows(std::span<const std::uint8_t> used, std::size_t stride, std::size_t row_bytes,
                     std::size_t height, std::uint8_t* payload, const std::optional<FoundTrailer>& trailer);

enum class JpegCheck { incomplete, complete, dropped_zero_byte };

struct JpegScan {
  JpegCheck check = JpegCheck::incomplete;
  std::optional<std::uint64_t> trailer_timestamp_us;  // first valid APP15 trailer
};

// Checks SOI/EOI and walks the markers up to SOS looking for the APP15
// trailer. A single zero byte is the driver's empty-frame filler.
JpegScan scan_jpeg(std::span<const std::uint8_t> bytes);

struct UvcClockEntry {
  std::uint32_t pts = 0;
  std::uint32_t scr_stc = 0;
  std::uint16_t scr_sof = 0;  // low 11 bits of the SCR SOF field
};

// The first UVC payload header in a 'UVCH' metadata buffer that carries both
// PTS and SCR.
std::optional<UvcClockEntry> find_uvc_clock(std::span<const std::uint8_t> bytes);

}  // namespace kvz
