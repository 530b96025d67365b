#pragma once
// The hidden directory a snapshot is built in before it takes its final
// name. It is made 0700 and every file in it exclusively and without
// following links, because the destination may be a shared folder: a link
// planted in an open staging directory would redirect our writes. Only
// right before the rename does it get 0777 less the umask, like any
// directory the user makes.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/capture/snapshot_error.h"
#include "base/atomic_file.h"
#include "base/unique_fd.h"

namespace capture {

class StagingDirectory {
 public:
  // Makes `staging_name` inside the open destination folder. A name that
  // already exists is Io, and nothing is removed.
  static std::expected<StagingDirectory, SnapshotError> create(int destination_fd,
                                                               const std::filesystem::path& destination,
                                                               std::string staging_name);

  StagingDirectory(StagingDirectory&& other) noexcept;
  StagingDirectory& operator=(StagingDirectory&&) = delete;
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;
  // Removes the directory and what is in it unless it was renamed.
  ~StagingDirectory();

  // A new file inside, 0666 less the umask.
  std::expected<base::UniqueFd, SnapshotError> create_file(const std::string& name);
  // Sets the final mode, fsyncs the directory, renames it to `final_name`
  // without replacing anything (AlreadyExists with `final_path`), then
  // fsyncs the destination folder. After a failure the directory is gone.
  // A failure of that last fsync is no failure: the snapshot stands
  // complete, and the answer is the warning that it may not be on disk yet.
  // `ops` is a test seam for the rename and that fsync (null: the system's).
  std::expected<std::optional<std::string>, SnapshotError> rename_into_place(const std::string& final_name,
                                                                             const std::filesystem::path& final_path,
                                                                             const base::FileOps* ops = nullptr);

  const std::filesystem::path& path() const { return path_; }

 private:
  StagingDirectory() = default;
  void remove();

  int destination_fd_ = -1;  // borrowed from the caller, who outlives us
  std::filesystem::path path_;
  std::string name_;
  base::UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool pending_ = false;  // ours to remove
};

// The process's file-creation mask, read without changing it (umask()
// would race file creations on other threads).
mode_t process_umask();

}  // namespace capture
