/*
 * Gathers small writes in a 64 KiB buffer and hands them to write in large pieces. The first
 * failure is kept in error_, and every later call returns false, so a caller can check once at the
 * end.
 */
#include "app/capture/fd_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace capture {
namespace {

constexpr std::size_t kBufferBytes = 1 << 16;

}  // namespace

FdSink::FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buffer_.reserve(kBufferBytes); }

bool FdSink::append(std::span<const std::uint8_t> bytes) {
  if (error_) return false;
  // If the new bytes would overflow the buffer, it is flushed first, and a piece of at least a
  // whole buffer goes straight to the descriptor. For example, with 60 KiB buffered, an append of
  // 10 KiB flushes the 60 KiB and then buffers the 10 KiB.
  if (buffer_.size() + bytes.size() > kBufferBytes) {
    if (!flush()) return false;
    if (bytes.size() >= kBufferBytes) return write_out(bytes.data(), bytes.size());
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return true;
}

bool FdSink::append(std::string_view bytes) {
  return append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool FdSink::flush() {
  if (error_) return false;
  const bool written = write_out(buffer_.data(), buffer_.size());
  // Cleared even on failure; error_ keeps the sink refusing further writes.
  buffer_.clear();
  return written;
}

bool FdSink::finish() {
  if (!flush()) return false;
  // fsync follows the flush, so the data has reached storage before the file counts as written.
  if (::fsync(fd_) != 0) {
    error_ = base::last_os_error(fmt::format("cannot sync {}", path_));
    return false;
  }
  return true;
}

bool FdSink::write_out(const std::uint8_t* data, std::size_t size) {
  // Loops over short writes and retries on EINTR.
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = base::last_os_error(fmt::format("cannot write {}", path_));
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string FdSink::error_text() const {
  return error_ ? error_->text() : fmt::format("cannot write {}: no error recorded", path_);
}

}  // namespace capture
