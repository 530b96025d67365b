// Byte-level building blocks of what the camera puts on the wire, written
// from the wire tables alone (no code shared with the SDK).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvz::sim {

std::uint32_t fnv1a32(std::span<const std::uint8_t> bytes);

void put_u16le(std::uint8_t* at, std::uint16_t value);
void put_u32le(std::uint8_t* at, std::uint32_t value);
void put_u64le(std::uint8_t* at, std::uint64_t value);
std::uint16_t get_u16le(const std::uint8_t* at);
std::uint32_t get_u32le(const std::uint8_t* at);
std::uint64_t get_u64le(const std::uint8_t* at);

// How the camera spoils its 20-byte "KVZF" sync trailer (fault knobs).
enum class TrailerFault { none, bad_magic, bad_version, bad_size, bad_hash, zero_timestamp };

inline constexpr std::size_t kTrailerSize = 20;
std::array<std::uint8_t, kTrailerSize> sync_trailer(std::uint64_t timestamp_us,
                                                    TrailerFault fault = TrailerFault::none);

// One block of the UVC metadata node ('UVCH'): host ns, SOF, then the UVC
// payload header (bLength, bmHeaderInfo, PTS, SCR). `header_length` is the
// bLength written; the block takes 10 + header_length bytes, and the PTS/SCR
// fields are written only where header_length leaves room for them.
struct UvcMetaBlock {
  std::uint64_t host_ns = 0;
  std::uint16_t sof = 0;
  std::uint8_t header_length = 12;
  std::uint8_t header_info = 0x0c;  // bit 2 PTS, bit 3 SCR present
  std::uint32_t pts = 0;
  std::uint32_t scr_stc = 0;
  std::uint16_t scr_sof = 0;
};
void append_uvc_meta_block(std::vector<std::uint8_t>& out, const UvcMetaBlock& block);

// JPEG helpers: the APP15 segment that carries a trailer, inserted right
// after SOI.
std::vector<std::uint8_t> jpeg_with_app15(std::span<const std::uint8_t> jpeg,
                                          std::span<const std::uint8_t> app15_data);

}  // namespace kvz::sim
