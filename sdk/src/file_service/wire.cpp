/*
 * Builds the 32-byte request header and checks device bytes before the SDK uses them. A reply must
 * carry the magic, the version, the request's opcode with the high bit set and the same sequence,
 * and its payload length must fit in what arrived. Download chunk headers are checked against the
 * running byte count and the announced total. Device status words map to host statuses and to
 * error texts, and bad bytes give a WireError with fixed text instead of an exception.
 */
#include "file_service/wire.h"

#include <cstring>

#include "sys/wire_bytes.h"

namespace kvz::file_service {
namespace {

constexpr char kMagic[4] = {'K', 'V', 'Z', 'B'};
constexpr std::uint8_t kVersion = 1;
// A reply's opcode is the request's opcode with this bit set: a FETCH (6) is answered with 0x86.
constexpr std::uint8_t kReplyBit = 0x80;

// Reads four bytes unchecked; parse_response checks the size first and parse_chunk_header takes a
// fixed 32-byte span.
bool has_magic(const std::uint8_t* bytes) noexcept { return std::memcmp(bytes, kMagic, sizeof kMagic) == 0; }

}  // namespace

std::array<std::uint8_t, kHeaderBytes> encode_request_header(const RequestHeader& header) noexcept {
  // Value-initialised, so byte 7 and bytes 24 to 31, which no field fills, go out as zero.
  std::array<std::uint8_t, kHeaderBytes> bytes{};
  std::memcpy(bytes.data(), kMagic, sizeof kMagic);
  bytes[4] = kVersion;
  bytes[5] = header.opcode;
  bytes[6] = header.flags;
  // Layout: magic 0-3, version 4, opcode 5, flags 6, sequence 8-11, payload length 12-15, argument
  // 16-23.
  store_u32(&bytes[8], header.sequence);
  store_u32(&bytes[12], header.payload_length);
  store_u64(&bytes[16], header.argument);
  return bytes;
}

std::expected<Response, WireError> parse_response(std::span<const std::uint8_t> received, std::uint8_t opcode,
                                                  std::uint32_t sequence) {
  static constexpr WireError kMalformed{KVZ_STATUS_PROTOCOL_ERROR, "device returned a malformed file-service response"};
  static constexpr WireError kTruncated{KVZ_STATUS_PROTOCOL_ERROR, "device returned a truncated file-service response"};
  // Checked before any header byte is read, so the reads below stay inside `received`.
  if (received.size() < kHeaderBytes) return std::unexpected(kMalformed);
  const std::uint8_t* h = received.data();
  // A reply to another request or with a stale sequence counts as malformed, not merely as a wrong
  // answer.
  if (!has_magic(h) || h[4] != kVersion || h[5] != static_cast<std::uint8_t>(opcode | kReplyBit) ||
      load_u32(h + 8) != sequence) {
    return std::unexpected(kMalformed);
  }
  const std::uint32_t payload_length = load_u32(h + 12);
  // The subtraction cannot wrap because the size is already at least 32. With 132 bytes received,
  // a length of 100 passes and 101 is truncated; bytes past the stated length are ignored.
  if (payload_length < kStatusAndMessageBytes || payload_length > received.size() - kHeaderBytes) {
    return std::unexpected(kTruncated);
  }
  Response response;
  // A view into the caller's buffer, so the Response is only valid while `received` is.
  response.payload = received.subspan(kHeaderBytes, payload_length);
  response.device_status = load_u32(response.payload.data());
  const auto* text = reinterpret_cast<const char*>(response.payload.data() + 4);
  // strnlen stops at the first NUL or after 96 bytes, so an unterminated message never reads past
  // its field.
  response.message.assign(text, strnlen(text, kMessageBytes));
  return response;
}

std::expected<ChunkHeader, WireError> parse_chunk_header(std::span<const std::uint8_t, kHeaderBytes> header,
                                                         std::uint64_t received, std::uint64_t total) noexcept {
  // Only the magic and the opcode byte are checked here; the version byte is not.
  if (!has_magic(header.data()) || header[5] != kChunkPacket) {
    return std::unexpected(WireError{KVZ_STATUS_PROTOCOL_ERROR, "device sent a malformed chunk header"});
  }
  const ChunkHeader chunk{load_u32(&header[12]), load_u64(&header[16])};
  // Chunks must arrive in order with no gap: the offset equals the bytes received so far.
  // `received > total` is tested before `total - received` so that subtraction cannot wrap. With a
  // total of 100000 and 65536 received, a 34464-byte chunk at offset 65536 passes and a 34465-byte
  // one fails.
  if (chunk.length == 0 || chunk.length > kMaxDownloadChunk || chunk.offset != received || received > total ||
      chunk.length > total - received) {
    return std::unexpected(WireError{KVZ_STATUS_PROTOCOL_ERROR, "device sent an out-of-sequence chunk"});
  }
  return chunk;
}

// Any code above 5 is treated like code 1, as a protocol error.
kvz_status host_status_for(std::uint32_t device_status) noexcept {
  switch (device_status) {
    case 0: return KVZ_STATUS_OK;
    case 1: return KVZ_STATUS_PROTOCOL_ERROR;
    case 2: return KVZ_STATUS_BUSY;
    case 3: return KVZ_STATUS_IO_ERROR;
    case 4: return KVZ_STATUS_INVALID_ARGUMENT;
    case 5: return KVZ_STATUS_INTERNAL_ERROR;
    default: return KVZ_STATUS_PROTOCOL_ERROR;
  }
}

std::string device_failure_text(std::uint32_t device_status, std::string_view message) {
  // Kept for status 0 and for any code above 5.
  const char* prefix = "device returned an unknown status: ";
  switch (device_status) {
    case 1: prefix = "device rejected the request: "; break;
    case 2: prefix = "device is busy: "; break;
    case 3: prefix = "device I/O error: "; break;
    case 4: prefix = "device verification failed: "; break;
    case 5: prefix = "device install failed: "; break;
    default: break;
  }
  // The device's words are appended as data, never interpreted.
  return std::string(prefix).append(message);
}

}  // namespace kvz::file_service
