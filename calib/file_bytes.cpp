/*
 * Reads a whole file into a string through raw POSIX calls in 64 KiB chunks, reporting failures as
 * errno values.
 */
#include "calib/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace calib {

std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) return bytes;
    // Checked before appending, so a file of exactly max_bytes is accepted and more than that is
    // never held.
    if (bytes.size() + static_cast<std::size_t>(got) > max_bytes) return std::unexpected(EFBIG);
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace calib
