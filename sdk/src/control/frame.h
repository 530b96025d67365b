// The vendor-control frame ("ZOLP"): a 28-byte header, the payload and an
// FNV-1a check word, the same shape for requests and replies. Pure byte
// work, no I/O, so the fuzzer reaches every decoder directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sys/wire_bytes.h"

namespace kvz {

inline constexpr std::size_t kControlHeaderSize = 28;
inline constexpr std::size_t kControlFrameOverhead = kControlHeaderSize + 4;  // header + check word
inline constexpr std::size_t kControlReplyCapacity = 60;
inline constexpr std::size_t kControlMaxRequestPayload = 32;

enum ControlMessageType : std::uint16_t { kControlRead = 3, kControlWrite = 4, kControlChunkedRead = 5 };

// The request frame's bytes; the payload is at most 32 bytes.
std::vector<std::uint8_t> build_control_request(std::uint16_t message_type, std::uint32_t sequence,
                                                std::uint32_t parameter, std::span<const std::uint8_t> payload);

// Magic, version 1, header size 28, total length equal to `count`, payload
// length equal to total - 32, and the check word over the preceding bytes.
bool check_vendor_control_frame(const std::uint8_t* bytes, std::size_t count) noexcept;

// The header of a frame that passed the check.
struct ControlHeader {
  std::uint16_t message_type = 0;
  std::uint16_t status = 0;
  std::uint32_t sequence = 0;
  std::uint32_t parameter = 0;
  std::uint16_t payload_length = 0;
  std::uint16_t total_length = 0;
  std::uint32_t reserved = 0;
};
ControlHeader read_control_header(const std::uint8_t* frame) noexcept;

// A reply of 32 to 60 bytes that passes the check and repeats the request's
// type, sequence and parameter.
bool reply_matches(const std::uint8_t* reply, std::size_t count, std::uint16_t message_type,
                   std::uint32_t sequence, std::uint32_t parameter) noexcept;

}  // namespace kvz
