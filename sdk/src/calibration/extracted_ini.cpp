#include "calibration/extracted_ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "sys/temporary_name.h"

namespace kvz::calibration {
namespace {

bool contains(std::span<const uint8_t> bytes, std::string_view needle) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find(needle) != std::string_view::npos;
}

bool write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

std::expected<void, ArchiveError> write_extracted_ini(const std::string& path, std::span<const uint8_t> bytes) {
  if (!contains(bytes, "[P1]") || !contains(bytes, "[Q]")) {
    return std::unexpected(ArchiveError{KVZ_STATUS_PROTOCOL_ERROR,
                                        "extracted stereo_calib.ini lacks the [P1]/[Q] sections the SDK requires"});
  }
  // A name of this call's own: a run killed before its rename leaves its
  // temporary, which must not stop every later write.
  const std::string temporary = sys::temporary_name(path, ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,  // os-seam: not a device
                        0644);
  if (fd < 0) return std::unexpected(ArchiveError{KVZ_STATUS_IO_ERROR, "cannot create " + temporary});
  // The file is ours from here on: every failure removes it.
  const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;  // os-seam: not a device
  if (!written || !closed) {
    ::unlink(temporary.c_str());
    return std::unexpected(ArchiveError{KVZ_STATUS_IO_ERROR, "failed to write " + temporary});
  }
  // rename replaces an earlier file in one step, so readers see the old
  // calibration or the new one, never neither.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(ArchiveError{KVZ_STATUS_IO_ERROR, "cannot move the extracted INI to " + path});
  }
  return {};
}

}  // namespace kvz::calibration
