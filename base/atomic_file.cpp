/*
 * This code writes a file so that readers see either no file or all of it. AtomicFile::create
 * opens a uniquely named temporary in the target folder with O_EXCL, write appends to it, and
 * commit fsyncs it, renames it onto the final name and flushes the folder. Until commit renames,
 * the object is pending, and discard, which runs in the destructor and after any failed step,
 * closes and unlinks the temporary. File calls go through a FileOps table, the real syscalls by
 * default. rename_noreplace_at and rename_without_replacing give the same no-clobber rename to
 * files already on disk.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fmt/format.h>

#include "base/os_error.h"
#include "base/result.h"

namespace base {
namespace {

// Thin wrappers, so that kRealOps can hold plain function pointers with the FileOps signatures.
int real_openat(int dirfd, const char* path, int flags, mode_t mode) { return ::openat(dirfd, path, flags, mode); }
ssize_t real_write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int real_fsync(int fd) { return ::fsync(fd); }
int real_rename_noreplace(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  // renameat2 is called through syscall with RENAME_NOREPLACE, so the rename fails with EEXIST
  // instead of replacing `newpath`.
  return static_cast<int>(::syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, RENAME_NOREPLACE));
}
int real_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  return ::renameat(olddirfd, oldpath, newdirfd, newpath);
}
int real_linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  return ::linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}
int real_unlinkat(int dirfd, const char* path, int flags) { return ::unlinkat(dirfd, path, flags); }

// Aggregate initialisation: the order must match the field order of FileOps.
constexpr FileOps kRealOps{real_openat, real_write, real_fsync, real_rename_noreplace,
                           real_renameat, real_linkat, real_unlinkat};

// The message reads "<what> <path>: <system text>".
AtomicWriteError make_error(AtomicWriteError::Kind kind, int code, std::string_view what,
                            const std::filesystem::path& path) {
  return AtomicWriteError{kind, code, fmt::format("{} {}: {}", what, path.string(), os_error_text(code))};
}

AtomicWriteError rename_error(int code, const std::filesystem::path& to) {
  using Kind = AtomicWriteError::Kind;
  // EEXIST gets its own kind, so callers can tell a refused replacement from any other rename
  // failure.
  return code == EEXIST ? make_error(Kind::final_exists, code, "refusing to replace", to)
                        : make_error(Kind::rename_failed, code, "cannot rename into", to);
}

}  // namespace

const FileOps& real_file_ops() { return kRealOps; }

// The result is lead + name + trail + "-" + pid + "-" + 12 random characters. For example, lead
// ".", name "config.toml", trail ".tmp" and pid 4242 give ".config.toml.tmp-4242-" followed by the
// 12 characters.
std::string unique_temporary_name(std::string_view lead, std::string_view name, std::string_view trail,
                                  std::size_t name_limit) {
  // Twelve characters of 62 from the kernel's random source: about 71 bits,
  // so a name left behind by an earlier process of the same id (or of any
  // other) is never the one we pick. Where the kernel has none to give, the
  // counter and the clock still tell this name from the process's others.
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static std::atomic<std::uint64_t> counter{0};
  std::array<std::uint8_t, 12> bytes{};
  std::size_t got = 0;
  // The loop retries after EINTR and keeps reading after short results; any other failure, or a
  // result of 0, stops it and leaves the remaining bytes to the fallback.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // The fallback mixes the counter into the high bits with the clock's nanoseconds and seconds,
  // then runs a linear congruential step per byte and keeps the top 8 bits of the state.
  if (got < bytes.size()) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t state = (counter.fetch_add(1) << 32) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
                          (static_cast<std::uint64_t>(now.tv_sec) << 20);
    for (auto& byte : bytes) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<std::uint8_t>(state >> 56);
    }
  }
  std::string marks = fmt::format("{}-{}-", trail, ::getpid());
  for (const std::uint8_t byte : bytes) marks += kAlphabet[byte % kAlphabet.size()];
  // room is what is left for the name after the lead and the marks; it is 0 when those alone reach
  // the limit.
  const std::size_t room = name_limit > lead.size() + marks.size() ? name_limit - lead.size() - marks.size() : 0;
  // Only a name that fits the limit on its own is shortened. With limit 255, lead "." and 22 bytes
  // of marks, room is 232, so a 240-byte name is cut to 232 bytes; a name over 255 is kept whole.
  if (name.size() <= name_limit && name.size() > room) {
    std::size_t keep = room;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep);
  }
  return fmt::format("{}{}{}", lead, name, marks);
}

std::size_t folder_name_limit(const std::filesystem::path& folder) {
  // FAT and exFAT answer 1530 (255 characters of up to six bytes) and hold
  // 255 bytes; no Linux folder holds more than NAME_MAX.
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  // pathconf returns -1 when it knows no limit or fails, and NAME_MAX is used then. An empty
  // folder means the current directory.
  return limit > 0 ? std::min(static_cast<std::size_t>(limit), std::size_t{NAME_MAX}) : NAME_MAX;
}

int rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to, const FileOps* ops) {
  const FileOps& o = ops ? *ops : kRealOps;
  int rc = o.rename_noreplace(from_dir, from, to_dir, to);
  // Only EINVAL or ENOSYS, meaning the flag is unsupported, leads to the fallbacks; success and
  // every other error, EEXIST included, are returned as they are.
  if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;
  // No RENAME_NOREPLACE here. A hard link refuses an existing name as well;
  // where the file system has no hard links either (or `from` is a folder),
  // the name is checked once more and renamed plainly, which leaves only the
  // window between the two calls.
  rc = o.linkat(from_dir, from, to_dir, to, 0);
  if (rc == 0) {
    o.unlinkat(from_dir, from, 0);
    return 0;
  }
  // These errno values mean hard links cannot be used here; any other failure, such as EEXIST, is
  // returned.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return rc;
  struct stat info {};
  // lstat semantics: even a dangling symlink at `to` counts as existing.
  if (::fstatat(to_dir, to, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  // A stat failure other than "not found" is returned with its own errno.
  if (errno != ENOENT) return -1;
  return o.renameat(from_dir, from, to_dir, to);
}

std::expected<AtomicFile, AtomicWriteError> AtomicFile::create(const std::filesystem::path& final_path,
                                                               AtomicWriteOptions options) {
  using Kind = AtomicWriteError::Kind;
  AtomicFile file;
  file.ops_ = options.ops ? options.ops : &kRealOps;
  file.final_path_ = final_path;
  file.final_name_ = final_path.filename().string();
  file.existing_final_ = options.existing_final;
  // An empty name, "." or ".." cannot name a file in the parent folder.
  if (file.final_name_.empty() || file.final_name_ == "." || file.final_name_ == "..") {
    return std::unexpected(make_error(Kind::invalid_path, EINVAL, "invalid file name", final_path));
  }
  file.temporary_name_ = options.temporary_name;
  if (file.temporary_name_.empty()) {
    file.temporary_name_ =
        unique_temporary_name(".", file.final_name_, ".tmp", folder_name_limit(final_path.parent_path()));
  }
  // A slash would place the temporary outside the folder, and a temporary equal to the final name
  // would turn the rename into a no-op on the target itself.
  if (file.temporary_name_.find('/') != std::string::npos || file.temporary_name_ == file.final_name_) {
    return std::unexpected(make_error(Kind::invalid_path, EINVAL, "invalid temporary name", final_path));
  }

  std::filesystem::path directory = final_path.parent_path();
  // A bare file name lives in the current directory.
  if (directory.empty()) directory = ".";
  file.directory_ = open_directory_for_entries(directory);
  if (!file.directory_) return std::unexpected(make_error(Kind::invalid_path, errno, "cannot open directory", directory));

  // Checking now refuses before any data is written; commit enforces the rule again through the
  // no-replace rename, which closes the window between the two.
  if (file.existing_final_ == ExistingFinal::refuse) {
    struct stat st;
    if (::fstatat(file.directory_.get(), file.final_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::unexpected(make_error(Kind::final_exists, EEXIST, "refusing to replace", final_path));
    }
  }

  // O_EXCL with O_NOFOLLOW never reuses or follows an existing entry. A clash is reported as
  // temporary_exists, so a stale temporary is never overwritten.
  const int fd = file.ops_->openat(file.directory_.get(), file.temporary_name_.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd < 0) {
    const int code = errno;
    return std::unexpected(make_error(code == EEXIST ? Kind::temporary_exists : Kind::create_failed, code,
                                      "cannot create", file.temporary_path()));
  }
  file.file_.reset(fd);
  // pending_ is set only once the descriptor exists, so discard unlinks only an entry this object
  // created.
  file.pending_ = true;
  return file;
}

// Exchanging pending_ to false keeps the moved-from destructor from unlinking the temporary that
// now belongs to the new object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      final_name_(std::move(other.final_name_)),
      temporary_name_(std::move(other.temporary_name_)),
      existing_final_(other.existing_final_),
      ops_(other.ops_),
      directory_(std::move(other.directory_)),
      file_(std::move(other.file_)),
      pending_(std::exchange(other.pending_, false)) {}

AtomicFile::~AtomicFile() { discard(); }

// The descriptor is closed first, then the name is removed. Clearing pending_ makes a second call,
// or the destructor after a failure, do nothing.
void AtomicFile::discard() {
  file_.reset();
  if (pending_) {
    ops_->unlinkat(directory_.get(), temporary_name_.c_str(), 0);
    pending_ = false;
  }
}

std::expected<void, AtomicWriteError> AtomicFile::write(std::string_view bytes) {
  return write(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::expected<void, AtomicWriteError> AtomicFile::write(std::span<const std::byte> bytes) {
  // After a failure, discard or commit, the descriptor is gone, so any further write fails with
  // EBADF.
  if (!pending_ || !file_) {
    return std::unexpected(make_error(AtomicWriteError::Kind::write_failed, EBADF, "cannot write", temporary_path()));
  }
  const std::byte* data = bytes.data();
  std::size_t left = bytes.size();
  // The loop handles short writes by advancing data; EINTR retries the same chunk, and any other
  // error discards the temporary.
  while (left > 0) {
    const ssize_t n = ops_->write(file_.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      discard();
      return std::unexpected(make_error(AtomicWriteError::Kind::write_failed, code, "cannot write", temporary_path()));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, AtomicWriteError> AtomicFile::commit() {
  using Kind = AtomicWriteError::Kind;
  if (!pending_ || !file_) {
    return std::unexpected(make_error(Kind::rename_failed, EBADF, "cannot commit", temporary_path()));
  }
  // The data is flushed before the rename, so the final name never refers to contents that were
  // not yet on disk.
  if (ops_->fsync(file_.get()) != 0) {
    const int code = errno;
    discard();
    return std::unexpected(make_error(Kind::sync_failed, code, "cannot sync", temporary_path()));
  }

  const int rc = existing_final_ == ExistingFinal::replace
                     ? ops_->renameat(directory_.get(), temporary_name_.c_str(), directory_.get(), final_name_.c_str())
                     : rename_noreplace_at(directory_.get(), temporary_name_.c_str(), directory_.get(),
                                           final_name_.c_str(), ops_);
  if (rc != 0) {
    const int code = errno;
    discard();
    return std::unexpected(rename_error(code, final_path_));
  }
  // The temporary name no longer exists after the rename, so discard must not unlink it.
  pending_ = false;
  // The file stays open until here: a folder we may only write into is a
  // path handle, flushed through the file's own.
  const int synced = sync_directory(directory_.get(), file_.get(), ops_);
  // errno is taken before file_.reset(), whose close may change it.
  const int code = errno;
  file_.reset();
  // The file is already in place under its final name; only the durability of the folder entry is
  // in doubt.
  if (synced != 0) {
    return std::unexpected(make_error(Kind::directory_sync_failed, code, "cannot sync directory of", final_path_));
  }
  return {};
}

UniqueFd open_directory_for_entries(const std::filesystem::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Without read permission, an O_PATH handle is still enough as the directory argument of the *at
  // calls.
  if (!fd && errno == EACCES) fd.reset(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return fd;
}

// fsync needs a real descriptor, so for an O_PATH folder handle the whole file system is flushed
// through another descriptor on it.
int sync_directory(int directory_fd, int same_file_system_fd, const FileOps* ops) {
  const int flags = ::fcntl(directory_fd, F_GETFL);
  if (flags < 0) return -1;
  if ((flags & O_PATH) == 0) return (ops ? *ops : kRealOps).fsync(directory_fd);
  // syncfs is called directly, not through the FileOps table.
  return ::syncfs(same_file_system_fd);
}

std::expected<void, AtomicWriteError> rename_without_replacing(const std::filesystem::path& from,
                                                               const std::filesystem::path& to, const FileOps* ops) {
  using Kind = AtomicWriteError::Kind;
  const FileOps& o = ops ? *ops : kRealOps;
  std::filesystem::path directory = to.parent_path();
  if (directory.empty()) directory = ".";
  // The parents are compared as path text; both names must be non-empty.
  if (from.parent_path() != to.parent_path() || to.filename().empty() || from.filename().empty()) {
    return std::unexpected(make_error(Kind::invalid_path, EINVAL, "cannot rename across directories into", to));
  }
  UniqueFd dir = open_directory_for_entries(directory);
  if (!dir) return std::unexpected(make_error(Kind::invalid_path, errno, "cannot open directory", directory));
  if (rename_noreplace_at(dir.get(), from.filename().c_str(), dir.get(), to.filename().c_str(), &o) != 0) {
    return std::unexpected(rename_error(errno, to));
  }
  // A path handle flushes through the renamed file, which is ours: readable
  // or at least writable by us.
  UniqueFd renamed;
  // For a path handle, syncfs needs a descriptor on the same file system, so the renamed file is
  // opened for reading, or failing that for writing. O_NONBLOCK keeps the open of a FIFO or device
  // node from waiting, and O_NOFOLLOW refuses a symlink.
  if ((::fcntl(dir.get(), F_GETFL) & O_PATH) != 0) {
    for (const int access : {O_RDONLY, O_WRONLY}) {
      renamed.reset(::openat(dir.get(), to.filename().c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (renamed) break;
    }
    if (!renamed) {
      return std::unexpected(make_error(Kind::directory_sync_failed, errno, "cannot sync directory of", to));
    }
  }
  // When the folder is not a path handle, renamed stays empty and sync_directory uses fsync on the
  // folder instead.
  if (sync_directory(dir.get(), renamed.get(), &o) != 0) {
    return std::unexpected(make_error(Kind::directory_sync_failed, errno, "cannot sync directory of", to));
  }
  return {};
}

std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& final_path,
                                                            std::string_view bytes, AtomicWriteOptions options) {
  // TRY returns early on error. A failed write has already discarded the temporary, and otherwise
  // the AtomicFile destructor removes it.
  auto file = TRY(AtomicFile::create(final_path, std::move(options)));
  TRY(file.write(bytes));
  return file.commit();
}

}  // namespace base
