#include "base/os_error.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace base {

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  const char* message = ::strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, code);
}

std::string OsError::text() const {
  if (operation.empty()) return os_error_text(code);
  return fmt::format("{}: {}", operation, os_error_text(code));
}

OsError last_os_error(std::string_view operation) {
  return OsError{errno, std::string(operation)};
}

}  // namespace base
