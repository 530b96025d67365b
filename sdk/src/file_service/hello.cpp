/*
 * Holds the steps every file-service engine shares. say_hello sends HELLO over an open session,
 * turns a device refusal into a host status, and makes sure the reply is long enough to hold the
 * service information. device_outcome maps any nonzero device status to a failure with its text
 * set. copy_message hands the device's message to a caller buffer as terminated text.
 */
#include "file_service/hello.h"

#include <algorithm>
#include <cstring>

#include "abi/boundary.h"

namespace kvz::file_service {

kvz_status device_outcome(const Response& response) {
  if (response.device_status == 0) return KVZ_STATUS_OK;
  // The host status and the failure text are both derived from the device's code, and the text
  // also carries the device's own message.
  return fail(host_status_for(response.device_status), device_failure_text(response.device_status, response.message));
}

kvz_status say_hello(FileServiceSession& session, Response& response) {
  const kvz_status status = session.exchange({.opcode = kHello, .reply_timeout_ms = kHelloReplyMs}, &response);
  if (status != KVZ_STATUS_OK) return status;
  // A refusal says more than the missing information it comes without.
  if (const kvz_status outcome = device_outcome(response); outcome != KVZ_STATUS_OK) return outcome;
  // A successful HELLO must carry at least 52 data bytes, because the engines read fixed offsets
  // in it.
  if (response.data().size() < kHelloDataBytes) return fail(KVZ_STATUS_PROTOCOL_ERROR, "HELLO response too short");
  return KVZ_STATUS_OK;
}

void copy_message(std::string_view message, char* buffer, std::size_t size) noexcept {
  if (buffer == nullptr || size == 0) return;
  // The message is cut to fit with room left for the NUL; for example, "abcdef" in a 4-byte buffer
  // becomes "abc".
  const std::size_t n = std::min(size - 1, message.size());
  std::memcpy(buffer, message.data(), n);
  buffer[n] = '\0';
}

}  // namespace kvz::file_service
