#pragma once
// Files users keep are never written in place. A temporary is created
// exclusively (no link followed) in the destination's directory, written,
// fsynced, renamed to the final name without replacing anything, and the
// directory is fsynced (through the file where the folder is one its user
// may only write into, see sync_directory). When any step fails the temporary we created is
// removed, so nothing half-written is ever left at a final name and no file
// we did not create is touched.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace base {

// The system calls the writer makes, so tests can fail one of them on cue.
// Each has libc semantics: -1 and errno on failure.
struct FileOps {
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fsync)(int fd);
  // renameat2(…, RENAME_NOREPLACE)
  int (*rename_noreplace)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
  int (*renameat)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
  int (*linkat)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags);
  int (*unlinkat)(int dirfd, const char* path, int flags);
};

const FileOps& real_file_ops();

// "{lead}{name}{trail}-{pid}-{twelve random letters and digits}": a
// temporary's name no other writer, in this process or any other (one killed
// earlier under the same id included), is using. Where the marks would take a
// name that fits `name_limit` (the folder's, see folder_name_limit) past it,
// the name is cut short at a whole UTF-8 character and the marks are kept
// whole, so every final name a folder holds can be written.
std::string unique_temporary_name(std::string_view lead, std::string_view name, std::string_view trail,
                                  std::size_t name_limit);

// The longest file name `folder` takes (pathconf's _PC_NAME_MAX), which is
// below NAME_MAX on some file systems (eCryptfs: 143); never above NAME_MAX,
// which FAT and exFAT report (1530) but do not hold; NAME_MAX where the
// folder does not say (one that does not exist, for one).
std::size_t folder_name_limit(const std::filesystem::path& folder);

// Renames `from` (in folder `from_dir`) to `to` (in `to_dir`) without ever
// replacing an existing `to`: renameat2(RENAME_NOREPLACE); where the file
// system lacks the flag, a hard link and an unlink; where it has no hard
// links either (or `from` is a folder), a check that no entry is named `to`
// and a plain rename. 0, or -1 and errno (EEXIST when the name is taken).
int rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to, const FileOps* ops = nullptr);

struct AtomicWriteError {
  enum class Kind {
    invalid_path,        // no file name, or the directory cannot be opened
    final_exists,        // the final name is taken (before or at the rename)
    temporary_exists,    // the temporary name is taken by a file we did not create
    create_failed,       // creating the temporary failed otherwise
    write_failed,
    sync_failed,
    rename_failed,
    directory_sync_failed,  // the file is in place; only its durability is in doubt
  };
  Kind kind;
  int os_code = 0;
  std::string message;  // "{what} {path}: {system message} (os error N)"
};

enum class ExistingFinal {
  refuse,   // files users keep: an existing final name is an error
  replace,  // in-place edits of a file we own (configuration write-back)
};

struct AtomicWriteOptions {
  // Name of the temporary inside the destination's directory. Empty picks
  // unique_temporary_name(".", final name, ".tmp", the directory's limit).
  std::string temporary_name;
  ExistingFinal existing_final = ExistingFinal::refuse;
  // Permission bits of the new file (the umask still applies).
  mode_t mode = 0644;
  // Test seam; null means the real system calls.
  const FileOps* ops = nullptr;
};

// A temporary on its way to a final name. Destroying it before commit()
// removes the temporary.
class AtomicFile {
 public:
  static std::expected<AtomicFile, AtomicWriteError> create(const std::filesystem::path& final_path,
                                                            AtomicWriteOptions options = {});

  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  std::expected<void, AtomicWriteError> write(std::span<const std::byte> bytes);
  std::expected<void, AtomicWriteError> write(std::string_view bytes);
  // fsync, rename into place, fsync the directory. After a failure the
  // temporary is gone (except directory_sync_failed, where the final file
  // stands complete).
  std::expected<void, AtomicWriteError> commit();

  const std::filesystem::path& final_path() const { return final_path_; }
  std::filesystem::path temporary_path() const { return final_path_.parent_path() / temporary_name_; }

 private:
  AtomicFile() = default;
  void discard();

  std::filesystem::path final_path_;
  std::string final_name_;
  std::string temporary_name_;
  ExistingFinal existing_final_ = ExistingFinal::refuse;
  const FileOps* ops_ = nullptr;
  UniqueFd directory_;
  UniqueFd file_;
  bool pending_ = false;  // our temporary exists and is ours to remove
};

// A folder as a handle for the *at calls that create, rename and remove its
// entries: a readable handle where its user may read it, else, for a folder
// they may only search and write into (mode 0333), a path handle, which
// serves those calls but cannot be flushed itself. Invalid with errno set
// when neither opens.
UniqueFd open_directory_for_entries(const std::filesystem::path& directory);

// Flushes the entries of the folder `directory_fd` to disk: fsync through its
// handle, or, for a path handle, syncfs through `same_file_system_fd`, an
// open file on the folder's file system. 0, or -1 and errno.
int sync_directory(int directory_fd, int same_file_system_fd, const FileOps* ops = nullptr);

// Renames `from` to `to` (both inside `directory`) without ever replacing
// an existing `to` (final_exists then; see rename_noreplace_at), then flushes the directory (a
// write-only one through the renamed file, see sync_directory). For
// files written in place under a temporary name that must survive a failure
// (a recording's ".part" file), where AtomicFile would remove it.
std::expected<void, AtomicWriteError> rename_without_replacing(const std::filesystem::path& from,
                                                               const std::filesystem::path& to,
                                                               const FileOps* ops = nullptr);

// The whole write in one call.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& final_path,
                                                            std::string_view bytes,
                                                            AtomicWriteOptions options = {});

}  // namespace base
