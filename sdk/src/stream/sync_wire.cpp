/*
 * Parses the camera's timing data out of raw buffers. parse_sync_trailer validates one trailer,
 * and find_depth_trailer and scan_jpeg locate candidates for it in depth images and JPEG segments.
 * pack_depth_rows strips row padding and blanks trailer bytes that landed in pixels, and
 * find_uvc_clock walks the metadata header blocks.
 */
#include "stream/sync_wire.h"

#include <cstring>

#include "sys/wire_bytes.h"

namespace kvz {
namespace {

constexpr std::uint8_t kUvcPts = 0x04;
constexpr std::uint8_t kUvcScr = 0x08;

}  // namespace

std::optional<std::uint64_t> parse_sync_trailer(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSyncTrailerBytes) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p, "KVZF", 4) != 0 || p[4] != 1 || p[5] != kSyncTrailerBytes) return std::nullopt;
  // Layout: magic at 0, version at 4, size at 5, time stamp at 8, and at 16 a check that hashes
  // bytes 0 to 15.
  if (fnv1a32(p, 16) != load_u32(p + 16)) return std::nullopt;
  const std::uint64_t timestamp = load_u64(p + 8);
  if (timestamp == 0) return std::nullopt;
  return timestamp;
}

std::optional<FoundTrailer> find_depth_trailer(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSyncTrailerBytes) return std::nullopt;
  // The magic's first byte filters candidates before the hash is computed.
  for (std::size_t offset = (bytes.size() - kSyncTrailerBytes) & ~std::size_t{1};; offset -= 2) {
    if (bytes[offset] == 'K') {
      if (auto timestamp = parse_sync_trailer(bytes.subspan(offset, kSyncTrailerBytes)))
        return FoundTrailer{offset, *timestamp};
    }
    if (offset < 2) break;
  }
  return std::nullopt;
}

void pack_depth_rows(std::span<const std::uint8_t> used, std::size_t stride, std::size_t row_bytes,
                     std::size_t height, std::uint8_t* payload, const std::optional<FoundTrailer>& trailer) {
  if (stride == row_bytes) {
    std::memcpy(payload, used.data(), row_bytes * height);
  } else {
    for (std::size_t row = 0; row < height; ++row)
      std::memcpy(payload + row * row_bytes, used.data() + row * stride, row_bytes);
  }
  if (!trailer || stride == 0) return;  // no rows were copied when the stride is 0
  // Example: stride 1312, row_bytes 1280, trailer at 1300. Driver bytes 1300 to 1311 sit in row
  // 0's padding and are skipped, while 1312 to 1319 become row 1, columns 0 to 7.
  for (std::size_t at = trailer->offset; at < trailer->offset + kSyncTrailerBytes; ++at) {
    const std::size_t row = at / stride;
    const std::size_t column = at % stride;
    if (row < height && column < row_bytes) payload[row * row_bytes + column] = 0;
  }
}

JpegScan scan_jpeg(std::span<const std::uint8_t> bytes) {
  JpegScan scan;
  const std::size_t n = bytes.size();
  if (n == 1 && bytes[0] == 0) {
    scan.check = JpegCheck::dropped_zero_byte;
    return scan;
  }
  // Only SOI at the start and EOI at the end decide completeness. The marker walk below looks just
  // for the trailer and leaves check as complete wherever it stops.
  if (n <= 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[n - 2] != 0xFF || bytes[n - 1] != 0xD9) return scan;
  scan.check = JpegCheck::complete;
  std::size_t at = 2;
  while (at < n) {
    if (bytes[at] != 0xFF) break;
    while (at < n && bytes[at] == 0xFF) ++at;  // fill bytes
    if (at >= n) break;
    const std::uint8_t marker = bytes[at++];
    if (marker == 0xD9 || marker == 0xDA) break;
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    if (n - at < 2) break;
    const std::size_t length = (static_cast<std::size_t>(bytes[at]) << 8) | bytes[at + 1];
    if (length < 2 || length > n - at) break;
    // Segment lengths include their own two bytes, so a length of at least 22 holds a whole
    // 20-byte trailer after them.
    if (marker == 0xEF && length > 21 && !scan.trailer_timestamp_us)
      scan.trailer_timestamp_us = parse_sync_trailer(bytes.subspan(at + 2, kSyncTrailerBytes));
    at += length;
  }
  return scan;
}

std::optional<UvcClockEntry> find_uvc_clock(std::span<const std::uint8_t> bytes) {
  std::size_t offset = 0;
  while (bytes.size() - offset > 11) {
    const std::uint8_t* block = bytes.data() + offset;
    const std::size_t remaining = bytes.size() - offset;
    // Each block is a 10-byte prefix followed by a UVC payload header whose first byte, bLength,
    // must fit what remains. The next block starts 10 + bLength further on.
    const std::size_t length = block[10];
    if (length < 2 || length > remaining - 10) return std::nullopt;
    const std::uint8_t flags = block[11];
    if ((flags & kUvcPts) && (flags & kUvcScr) && length > 11) {
      // bLength of 12 covers PTS, SCR STC and SCR SOF.
      UvcClockEntry entry;
      entry.pts = load_u32(block + 12);
      entry.scr_stc = load_u32(block + 16);
      entry.scr_sof = static_cast<std::uint16_t>((block[20] | (block[21] << 8)) & 0x7FF);
      return entry;
    }
    offset += 10 + length;
  }
  return std::nullopt;
}

}  // namespace kvz
