#pragma once
// Buffered writes to a file we created, keeping the first system error so
// a failed write is reported with the system's own text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/os_error.h"

namespace capture {

class FdSink {
 public:
  // `fd` stays owned by the caller; `path` names the file in error texts.
  FdSink(int fd, std::string path);

  // False once a write has failed; the error is kept.
  bool append(std::span<const std::uint8_t> bytes);
  bool append(std::string_view bytes);
  bool flush();
  // flush, then fsync.
  bool finish();

  // "cannot write {path}: {message} (os error N)", after a failure.
  std::string error_text() const;
  const std::string& path() const { return path_; }

 private:
  bool write_out(const std::uint8_t* data, std::size_t size);

  int fd_;
  std::string path_;
  std::vector<std::uint8_t> buffer_;
  std::optional<base::OsError> error_;
};

}  // namespace capture
