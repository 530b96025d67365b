// The file service's response and chunk-header checks on arbitrary device
// bytes (held in a buffer of exactly their size). The first two bytes pick
// the opcode and sequence the response must answer; a parsed response's
// payload must lie inside the bytes received.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "file_service/wire.h"
#include "sys/wire_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t opcode = data[0];
  const std::uint32_t sequence = data[1];
  data += 2;
  size -= 2;
  auto exact = std::make_unique<std::uint8_t[]>(size);
  std::copy(data, data + size, exact.get());
  const std::span<const std::uint8_t> received(exact.get(), size);

  auto response = kvz::file_service::parse_response(received, opcode, sequence);
  if (response) {
    if (response->payload.data() < exact.get() || response->payload.data() + response->payload.size() > exact.get() + size)
      __builtin_trap();
    if (response->message.size() > kvz::file_service::kMessageBytes) __builtin_trap();
    (void)kvz::file_service::device_failure_text(response->device_status, response->message);
  }

  if (size >= kvz::file_service::kHeaderBytes) {
    const std::span<const std::uint8_t, kvz::file_service::kHeaderBytes> header(exact.get(), kvz::file_service::kHeaderBytes);
    const std::uint64_t received_so_far = kvz::load_u64(exact.get() + 16) ^ (sequence * 977u);
    const std::uint64_t total = received_so_far + (opcode * 4099u);
    auto chunk = kvz::file_service::parse_chunk_header(header, received_so_far, total);
    if (chunk && (chunk->length == 0 || chunk->length > kvz::file_service::kMaxDownloadChunk ||
                  chunk->offset != received_so_far || chunk->length > total - received_so_far))
      __builtin_trap();
  }
  return 0;
}
