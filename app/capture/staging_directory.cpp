#include "app/capture/staging_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/os_error.h"

namespace capture {
namespace {

SnapshotError io_error(std::string_view what, const std::filesystem::path& path) {
  return SnapshotError{SnapshotError::Io{base::last_os_error(fmt::format("{} {}", what, path.string())).text()}};
}

// Removes everything inside the open directory `dir_fd`, never following a
// link: links are unlinked themselves, sub-directories opened O_NOFOLLOW.
void remove_contents(int dir_fd) {
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
    const int child = ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    remove_contents(child);
    ::close(child);
    ::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(listing);
}

}  // namespace

mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
      } catch (...) {
        break;
      }
    }
  }
  // Kernels before 4.7 do not show it; the common default.
  return 022;
}

std::expected<StagingDirectory, SnapshotError> StagingDirectory::create(int destination_fd,
                                                                        const std::filesystem::path& destination,
                                                                        std::string staging_name) {
  StagingDirectory staging;
  staging.destination_fd_ = destination_fd;
  staging.path_ = destination / staging_name;
  staging.name_ = std::move(staging_name);
  if (::mkdirat(destination_fd, staging.name_.c_str(), 0700) != 0) {
    return std::unexpected(io_error("cannot create", staging.path_));
  }
  staging.pending_ = true;
  staging.fd_.reset(::openat(destination_fd, staging.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!staging.fd_ || ::fstat(staging.fd_.get(), &info) != 0) {
    SnapshotError error = io_error("cannot open", staging.path_);
    // The name is ours, but what it holds now may not be: remove it only
    // if it is still an empty directory.
    ::unlinkat(destination_fd, staging.name_.c_str(), AT_REMOVEDIR);
    staging.pending_ = false;
    return std::unexpected(std::move(error));
  }
  staging.device_ = info.st_dev;
  staging.inode_ = info.st_ino;
  return staging;
}

StagingDirectory::StagingDirectory(StagingDirectory&& other) noexcept
    : destination_fd_(other.destination_fd_),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      device_(other.device_),
      inode_(other.inode_),
      pending_(std::exchange(other.pending_, false)) {}

StagingDirectory::~StagingDirectory() { remove(); }

void StagingDirectory::remove() {
  if (!std::exchange(pending_, false)) return;
  remove_contents(fd_.get());
  // Only the directory this call made: if the name now holds something
  // else, it stays.
  struct stat info {};
  if (::fstatat(destination_fd_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
      info.st_dev == device_ && info.st_ino == inode_) {
    ::unlinkat(destination_fd_, name_.c_str(), AT_REMOVEDIR);
  }
}

std::expected<base::UniqueFd, SnapshotError> StagingDirectory::create_file(const std::string& name) {
  base::UniqueFd file(::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(io_error("cannot create", path_ / name));
  return file;
}

std::expected<std::optional<std::string>, SnapshotError> StagingDirectory::rename_into_place(
    const std::string& final_name, const std::filesystem::path& final_path, const base::FileOps* ops) {
  if (::fchmod(fd_.get(), 0777 & ~process_umask()) != 0) {
    auto error = io_error("cannot set the mode of", path_);
    remove();
    return std::unexpected(std::move(error));
  }
  if (::fsync(fd_.get()) != 0) {
    auto error = io_error("cannot sync", path_);
    remove();
    return std::unexpected(std::move(error));
  }
  if (base::rename_noreplace_at(destination_fd_, name_.c_str(), destination_fd_, final_name.c_str(), ops) != 0) {
    const int code = errno;
    remove();
    if (code == EEXIST || code == ENOTEMPTY) {
      return std::unexpected(SnapshotError{SnapshotError::AlreadyExists{final_path.string()}});
    }
    return std::unexpected(SnapshotError{
        SnapshotError::Io{base::OsError{code, fmt::format("cannot rename {} to {}", path_.string(),
                                                          final_path.string())}
                              .text()}});
  }
  pending_ = false;
  // A write-only destination's path handle cannot be flushed: the file
  // system is, through the snapshot's own handle.
  if (base::sync_directory(destination_fd_, fd_.get(), ops) != 0) {
    // The snapshot stands complete under its final name; only its
    // durability is in doubt, and the reply must say so rather than claim
    // either.
    return fmt::format("snapshot written to {}, but it may not be on disk yet: {}", final_path.string(),
                       base::last_os_error(fmt::format("cannot sync {}", final_path.parent_path().string())).text());
  }
  return std::nullopt;
}

}  // namespace capture
