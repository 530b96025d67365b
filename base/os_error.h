#pragma once
// Operating-system errors as values, and their one text form:
// "{system message} (os error {errno})".

#include <string>
#include <string_view>

namespace base {

struct OsError {
  int code = 0;           // errno
  std::string operation;  // what we were doing, e.g. "open /dev/video0"; may be empty

  // "{operation}: {message} (os error {code})", or without the operation.
  std::string text() const;
};

// "{strerror(code)} (os error {code})"
std::string os_error_text(int code);

// Captures errno now.
OsError last_os_error(std::string_view operation = {});

}  // namespace base
