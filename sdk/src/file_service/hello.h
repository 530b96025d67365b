// What every engine shares: the HELLO that starts an upload or download,
// the mapping of a device status, and handing the device's message to the
// caller.
#pragma once

#include <cstddef>
#include <string_view>

#include "file_service/session.h"

namespace kvz::file_service {

inline constexpr std::size_t kHelloDataBytes = 52;

// Sends HELLO; the device's status is mapped and the reply must carry the
// service information.
kvz_status say_hello(FileServiceSession& session, Response& response);

// OK for device status 0, else the mapped status with the last error set.
kvz_status device_outcome(const Response& response);

// At most size - 1 bytes of the message and a NUL; nothing for no buffer.
void copy_message(std::string_view message, char* buffer, std::size_t size) noexcept;

}  // namespace kvz::file_service
