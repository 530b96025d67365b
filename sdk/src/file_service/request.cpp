// The raw request and the HELLO information query.
#include <algorithm>
#include <cstring>

#include "abi/boundary.h"
#include "sys/wire_bytes.h"
#include "file_service/engines.h"
#include "file_service/hello.h"

namespace kvz {

using namespace file_service;

// Each raw request opens its own session, and that session is closed when the function returns.
// Both transport failures and a nonzero device status end the request before anything is copied.
kvz_status file_service_request(const DeviceRecord& device, std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                void* response, std::size_t response_capacity, std::size_t* response_length) {
  kvz_status status = KVZ_STATUS_OK;
  const std::unique_ptr<FileServiceSession> session = FileServiceSession::connect(device, &status);
  if (!session) return status;
  Response reply;
  status = session->exchange({.opcode = opcode, .payload = payload, .reply_timeout_ms = kRawReplyMs}, &reply);
  if (status != KVZ_STATUS_OK || (status = device_outcome(reply)) != KVZ_STATUS_OK) return status;
  const std::span<const std::uint8_t> data = reply.data();
  // Only what fits is copied. For example, 300 reply bytes with a capacity of 256 copy 256 bytes,
  // report a length of 300, and fail as truncated, so the caller learns the size it needs.
  const std::size_t copied = std::min(data.size(), response_capacity);
  if (copied > 0) std::memcpy(response, data.data(), copied);
  // The full reply size is reported even when the reply is truncated.
  if (response_length != nullptr) *response_length = data.size();
  if (copied < data.size()) return fail(KVZ_STATUS_INVALID_ARGUMENT, "response truncated: buffer too small");
  return KVZ_STATUS_OK;
}

// Opens a session, sends HELLO (which enforces the minimum reply length), and fills the caller's
// record from fixed offsets in the reply payload. The session closes on return.
kvz_status file_service_hello_info(const DeviceRecord& device, kvz_file_service_info& info) {
  kvz_status status = KVZ_STATUS_OK;
  const std::unique_ptr<FileServiceSession> session = FileServiceSession::connect(device, &status);
  if (!session) return status;
  Response reply;
  // Any failure here leaves info exactly as the caller built it.
  if ((status = say_hello(*session, reply)) != KVZ_STATUS_OK) return status;
  // The record's fields are named after their offsets in the reply payload.
  const std::uint8_t* at = reply.payload.data();
  info.hello_u32_100 = load_u32(at + 100);
  // The chunk limit the device states is exposed to the caller here; upload picks its chunk size
  // from the HELLO reply as well.
  info.max_chunk_bytes = load_u32(at + 104);
  std::memcpy(info.hello_bytes_108, at + 108, sizeof info.hello_bytes_108);
  info.hello_u32_124 = load_u32(at + 124);
  info.hello_u16_128 = load_u16(at + 128);
  info.hello_u8_130 = at[130];
  info.hello_u32_132 = load_u32(at + 132);
  info.hello_u64_136 = load_u64(at + 136);
  info.hello_u32_144 = load_u32(at + 144);
  info.hello_u16_148 = load_u16(at + 148);
  info.hello_u8_150 = at[150];
  return KVZ_STATUS_OK;
}

}  // namespace kvz
