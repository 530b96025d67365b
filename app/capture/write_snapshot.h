#pragma once
// Saves one frame set as a directory of pictures and metadata.json. The
// directory is built under a hidden staging name in the destination and
// renamed into place only when every file is written and synced; on any
// failure the staging directory is removed, so the final name never holds
// a partial snapshot and an existing one is never replaced.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "app/capture/snapshot_error.h"
#include "app/capture/snapshot_metadata.h"
#include "base/atomic_file.h"
#include "app/live_session/frame_records.h"

namespace capture {

struct SnapshotHooks {
  // Tests only: runs after every file is written, right before the
  // staging directory gets its final mode and is renamed.
  std::function<void(const std::filesystem::path& staging, const std::filesystem::path& final_path)>
      before_rename_for_test;
  // Tests only: the system calls of the final rename and the folder's flush.
  const base::FileOps* file_ops_for_test = nullptr;
};

// Writes the directory `name` inside `destination` (an existing directory)
// from the frame set's members, in their order: for a depth member
// depth.pgm, depth.png and depth_color.png; left_ir.jpg, right_ir.jpg and
// pseudo_color.jpg unchanged; then metadata.json. Runs on a worker of the
// blocking pool; takes no lock.
std::expected<SnapshotResult, SnapshotError> write_snapshot(const std::filesystem::path& destination,
                                                            const live::FrameSetCopy& frame_set,
                                                            const std::string& name, const SnapshotHooks& hooks = {});

}  // namespace capture
