#include "file_service/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kvz::file_service {

std::optional<LocalFile> LocalFile::open_regular(const std::string& path) {
  // O_NONBLOCK until the file is known to be regular: opening a FIFO for
  // reading would otherwise wait for a writer that may never come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // os-seam: not a device
  if (fd < 0) return std::nullopt;
  LocalFile file(fd, 0);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  file.size_ = static_cast<std::uint64_t>(status.st_size);
  return file;
}

std::optional<LocalFile> LocalFile::create(const std::string& path, Creation creation) {
  const int flags = creation == Creation::exclusive ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                                                    : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int fd = ::open(path.c_str(), flags, 0644);  // os-seam: not a device
  if (fd < 0) return std::nullopt;
  return LocalFile(fd, 0);
}

LocalFile::LocalFile(LocalFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

LocalFile::~LocalFile() { close_checked(); }

std::optional<std::size_t> LocalFile::read_fully(std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = ::read(fd_, into.data() + got, into.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

bool LocalFile::rewind() { return ::lseek(fd_, 0, SEEK_SET) == 0; }

bool LocalFile::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool LocalFile::close_checked() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR.
  return ::close(fd) == 0;  // os-seam: not a device
}

}  // namespace kvz::file_service
