/*
 * Builds simulated camera wire data: little-endian field helpers, a hashed sync trailer that can
 * be spoiled one field at a time, UVC metadata blocks appended to a byte vector, and a JPEG with
 * an APP15 segment spliced in after its first two bytes.
 */
#include "sim/wire.h"

#include <algorithm>
#include <cstring>

namespace kvz::sim {

// FNV-1a over 32 bits, using the standard offset basis and prime; an empty span returns the offset
// basis unchanged.
std::uint32_t fnv1a32(std::span<const std::uint8_t> bytes) {
  std::uint32_t hash = 0x811c9dc5u;
  for (std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 16777619u;
  }
  return hash;
}

void put_u16le(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}
void put_u32le(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u64le(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint16_t get_u16le(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}
std::uint32_t get_u32le(const std::uint8_t* at) {
  std::uint32_t value = 0;
  // Reads from the highest byte down, shifting earlier bytes up, so at[0] ends as the least
  // significant byte.
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
std::uint64_t get_u64le(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// Layout: magic in bytes 0–3, version at 4, size at 5, timestamp at 8–15, and the hash of bytes
// 0–15 at 16–19; each fault changes exactly one of these.
std::array<std::uint8_t, kTrailerSize> sync_trailer(std::uint64_t timestamp_us, TrailerFault fault) {
  std::array<std::uint8_t, kTrailerSize> t{};
  std::memcpy(t.data(), "KVZF", 4);
  t[4] = 1;
  t[5] = kTrailerSize;
  // Bytes 6 and 7 are ours to fill; the camera leaves them zero.
  put_u64le(t.data() + 8, fault == TrailerFault::zero_timestamp ? 0 : timestamp_us);
  if (fault == TrailerFault::bad_magic) t[3] = 'G';
  if (fault == TrailerFault::bad_version) t[4] = 2;
  if (fault == TrailerFault::bad_size) t[5] = 24;
  // The hash covers the (possibly spoiled) first 16 bytes, so only the
  // named field is wrong.
  std::uint32_t hash = fnv1a32(std::span(t.data(), 16));
  if (fault == TrailerFault::bad_hash) hash ^= 0x1;
  put_u32le(t.data() + 16, hash);
  return t;
}

void append_uvc_meta_block(std::vector<std::uint8_t>& out, const UvcMetaBlock& block) {
  const std::size_t start = out.size();
  // Ten fixed bytes (host_ns, then sof) precede header_length bytes starting at b[10]; zero fill
  // leaves uncovered fields at zero.
  out.resize(start + 10 + block.header_length, 0);
  std::uint8_t* b = out.data() + start;
  put_u64le(b, block.host_ns);
  put_u16le(b + 8, block.sof);
  b[10] = block.header_length;
  if (block.header_length >= 2) b[11] = block.header_info;
  // Each field is written only if header_length reaches its end; for example, a length of 6 covers
  // bytes 10–15 and so includes pts.
  if (block.header_length >= 6) put_u32le(b + 12, block.pts);
  if (block.header_length >= 10) put_u32le(b + 16, block.scr_stc);
  if (block.header_length >= 12) put_u16le(b + 20, block.scr_sof);
}

std::vector<std::uint8_t> jpeg_with_app15(std::span<const std::uint8_t> jpeg,
                                          std::span<const std::uint8_t> app15_data) {
  std::vector<std::uint8_t> out;
  out.reserve(jpeg.size() + app15_data.size() + 4);
  out.insert(out.end(), jpeg.begin(), jpeg.begin() + std::min<std::size_t>(2, jpeg.size()));
  // The big-endian length counts its own two bytes, so six payload bytes give 00 08.
  const std::size_t length = app15_data.size() + 2;
  out.push_back(0xff);
  out.push_back(0xef);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), app15_data.begin(), app15_data.end());
  // Whatever follows the first two bytes comes after the new segment.
  if (jpeg.size() > 2) out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

}  // namespace kvz::sim
