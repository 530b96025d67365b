// The board's file-service frames ("KVZB"): the 32-byte request header, the
// checks on a response and on a download's chunk header, and how a device
// status becomes a host status. Pure byte work, so the fuzzer reaches every
// parser directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kvz/kvz.h"

namespace kvz::file_service {

inline constexpr std::size_t kHeaderBytes = 32;
// One response transfer: header, status, message and at most 1,024 data bytes.
inline constexpr std::size_t kResponseCapacity = 1156;
// Status word and message text at the start of every response payload.
inline constexpr std::size_t kStatusAndMessageBytes = 100;
inline constexpr std::size_t kMessageBytes = 96;
inline constexpr std::uint32_t kMaxDownloadChunk = 65536;
inline constexpr std::uint64_t kMaxFileBytes = 256ull * 1024 * 1024;

enum Opcode : std::uint8_t {
  kHello = 1,
  kBegin = 2,
  kChunk = 3,
  kCommit = 4,
  kAbort = 5,
  kFetch = 6,
  kChunkPacket = 7,
  kInfo = 8,
};

enum FileKind : std::uint8_t { kFirmwarePackage = 1, kCalibrationPackage = 2 };

struct RequestHeader {
  std::uint8_t opcode = 0;
  std::uint8_t flags = 0;
  std::uint32_t sequence = 0;
  std::uint32_t payload_length = 0;
  std::uint64_t argument = 0;
};

std::array<std::uint8_t, kHeaderBytes> encode_request_header(const RequestHeader& header) noexcept;

// A failure found in device bytes: the host status and its fixed text.
struct WireError {
  kvz_status status;
  const char* text;
};

// A response that passed its checks. `payload` lies inside the received
// bytes and holds at least kStatusAndMessageBytes.
struct Response {
  std::uint32_t device_status = 0;
  std::string message;  // at most 96 bytes, up to the first NUL
  std::span<const std::uint8_t> payload;
  std::span<const std::uint8_t> data() const { return payload.subspan(kStatusAndMessageBytes); }
};

// Magic, version, reply opcode (request | 0x80) and sequence; then the
// payload length against what was received.
std::expected<Response, WireError> parse_response(std::span<const std::uint8_t> received, std::uint8_t opcode,
                                                  std::uint32_t sequence);

struct ChunkHeader {
  std::uint32_t length = 0;
  std::uint64_t offset = 0;
};

// A download's chunk header, checked against the bytes received so far and
// the size the FETCH reply announced.
std::expected<ChunkHeader, WireError> parse_chunk_header(std::span<const std::uint8_t, kHeaderBytes> header,
                                                         std::uint64_t received, std::uint64_t total) noexcept;

// The host status for a device status (OK for 0) and the last-error text:
// the status's prefix followed by the device's own message, kept as text.
kvz_status host_status_for(std::uint32_t device_status) noexcept;
std::string device_failure_text(std::uint32_t device_status, std::string_view message);

}  // namespace kvz::file_service
