/*
 * Turns one frame set into a snapshot directory. It opens the destination, checks the required
 * streams and refuses an existing name, then creates a staging directory ".<name>.<pid>.part"
 * inside the destination. SnapshotBuilder writes each member's files into it in member order, then
 * metadata.json. Finally the staging directory is renamed to the final name. Each step returns its
 * SnapshotError through TRY at the first failure, and a successful rename may still carry a
 * warning into the result.
 */
#include "app/capture/write_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "app/capture/depth_pictures.h"
#include "app/capture/staging_directory.h"
#include "base/atomic_file.h"
#include "base/os_error.h"
#include "base/result.h"

namespace capture {
namespace {

using live::FrameSetMember;

// True if any member has the id; members that share an id are not detected here.
bool holds_stream(const live::FrameSetCopy& frame_set, std::uint32_t stream_id) {
  return std::ranges::any_of(frame_set.members,
                             [stream_id](const FrameSetMember& m) { return m.stream_id == stream_id; });
}

// Checks left infrared, then right, then the primary, and reports the first that is missing.
// Either depth or pseudo colour counts as the primary, but its absence is always reported as the
// depth stream; a set holding only depth reports the left stream.
std::optional<SnapshotError> missing_required_stream(const live::FrameSetCopy& frame_set) {
  for (const std::uint32_t required : {live::kLeftIrStream, live::kRightIrStream}) {
    if (!holds_stream(frame_set, required)) return SnapshotError{SnapshotError::FrameSetIncomplete{required}};
  }
  if (!holds_stream(frame_set, live::kDepthStream) && !holds_stream(frame_set, live::kPseudoColorStream)) {
    return SnapshotError{SnapshotError::FrameSetIncomplete{live::kDepthStream}};
  }
  return std::nullopt;
}

// One file of the snapshot: created, written through `write`, synced.
template <class Write>
std::expected<void, SnapshotError> write_file(StagingDirectory& staging, const std::string& name, Write write) {
  // A failure to create the file returns at once, before anything is written.
  base::UniqueFd file = TRY(staging.create_file(name));
  FdSink sink(file.get(), (staging.path() / name).string());
  return write(sink);
}

std::expected<void, SnapshotError> write_bytes(StagingDirectory& staging, const std::string& name,
                                               std::span<const std::uint8_t> bytes) {
  return write_file(staging, name, [bytes](FdSink& sink) -> std::expected<void, SnapshotError> {
    // If append fails, finish is skipped; either failure is reported through the sink's
    // error_text.
    if (!sink.append(bytes) || !sink.finish()) return std::unexpected(SnapshotError{SnapshotError::Io{sink.error_text()}});
    return {};
  });
}

// Collects the metadata entries and the file list while writing into the staging directory it
// references, so that directory must outlive the builder. Call add for each member, then
// add_metadata once, then take_files.
class SnapshotBuilder {
 public:
  SnapshotBuilder(StagingDirectory& staging, std::uint64_t frame_set_id) : staging_(staging) {
    metadata_.frame_set_id = frame_set_id;
  }

  // A member's metadata entry is added only after all of its files were written. Streams outside
  // the four known ones are skipped without a file or an entry.
  std::expected<void, SnapshotError> add(const FrameSetMember& member) {
    std::string metadata_file;
    switch (member.stream_id) {
      case live::kDepthStream:
        TRY(add_depth(member));
        // Depth writes three files, but its metadata entry names only the PGM.
        metadata_file = "depth.pgm";
        break;
      case live::kLeftIrStream:
        metadata_file = TRY(add_jpeg(member, "left_ir.jpg"));
        break;
      case live::kRightIrStream:
        metadata_file = TRY(add_jpeg(member, "right_ir.jpg"));
        break;
      case live::kPseudoColorStream:
        metadata_file = TRY(add_jpeg(member, "pseudo_color.jpg"));
        break;
      default:
        return {};  // not part of a snapshot
    }
    metadata_.members.push_back(SnapshotMemberMetadata{
        .stream_id = member.stream_id,
        .format_id = member.format_id,
        .width = member.width,
        .height = member.height,
        .stride_bytes = member.stride_bytes,
        .native_sequence = member.native_sequence,
        .device_timestamp_us = member.device_timestamp_us,
        .file = std::move(metadata_file),
    });
    return {};
  }

  std::expected<void, SnapshotError> add_metadata() {
    // At least both infrared members were written, so the minimum exists.
    LQ_INVARIANT(!metadata_.members.empty());
    // The top-level timestamp is the smallest member timestamp, not the primary's: members at
    // 1500, 900 and 1200 give 900.
    metadata_.device_timestamp_us =
        std::ranges::min(metadata_.members, {}, &SnapshotMemberMetadata::device_timestamp_us).device_timestamp_us;
    std::string text;
    // An exception while building the JSON becomes a Metadata error before metadata.json is
    // created.
    try {
      text = base::json::dump_pretty(snapshot_metadata_json(metadata_));
    } catch (const std::exception& e) {
      return std::unexpected(SnapshotError{SnapshotError::Metadata{e.what()}});
    }
    TRY(write_bytes(staging_, "metadata.json",
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    files_.push_back("metadata.json");
    return {};
  }

  // Moves the list out, so call it once, after add_metadata.
  std::vector<std::string> take_files() { return std::move(files_); }

 private:
  std::expected<void, SnapshotError> add_depth(const FrameSetMember& member) {
    // The geometry and payload length are checked once, before any depth file is written; a
    // mismatch becomes SnapshotError through TRY.
    const DepthPicture depth =
        TRY(checked_depth_picture(member.payload, member.width, member.height, member.stride_bytes));
    TRY(write_file(staging_, "depth.pgm", [&](FdSink& sink) { return write_depth_pgm(sink, depth); }));
    files_.push_back("depth.pgm");
    TRY(write_file(staging_, "depth.png", [&](FdSink& sink) { return write_depth_png(sink, depth); }));
    files_.push_back("depth.png");
    // The 65536-entry table is built on each call and shared with the colour PNG writer through
    // the lambda below.
    const DepthColorMap table = depth_color_map();
    TRY(write_file(staging_, "depth_color.png",
                   [&](FdSink& sink) { return write_depth_color_png(sink, depth, table); }));
    files_.push_back("depth_color.png");
    return {};
  }

  std::expected<std::string, SnapshotError> add_jpeg(const FrameSetMember& member, std::string name) {
    // The payload is written as is; nothing checks that it is a JPEG.
    TRY(write_bytes(staging_, name, member.payload));
    files_.push_back(name);
    return name;
  }

  StagingDirectory& staging_;
  SnapshotMetadata metadata_;
  std::vector<std::string> files_;
};

// The destination folder, followed through links: the user chose it. One we
// may only search and write into (mode 0333) still takes a snapshot, through
// a path handle. What is no folder is DestinationInvalid; a folder that
// cannot be reached keeps the system's reason.
std::expected<base::UniqueFd, SnapshotError> open_destination(const std::filesystem::path& destination) {
  base::UniqueFd fd = base::open_directory_for_entries(destination);
  if (!fd) {
    // A missing path or a path through a non-directory counts as an invalid destination; any other
    // failure, such as EACCES, keeps the system's reason in an Io error.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(SnapshotError{SnapshotError::DestinationInvalid{}});
    return std::unexpected(SnapshotError{
        SnapshotError::Io{base::last_os_error(fmt::format("cannot open {}", destination.string())).text()}});
  }
  struct stat info {};
  // Catches something that opened but is not a directory.
  if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(SnapshotError{SnapshotError::DestinationInvalid{}});
  }
  return fd;
}

}  // namespace

std::expected<SnapshotResult, SnapshotError> write_snapshot(const std::filesystem::path& destination,
                                                            const live::FrameSetCopy& frame_set,
                                                            const std::string& name, const SnapshotHooks& hooks) {
  // The destination is checked before the streams, so an unusable destination is reported even for
  // an incomplete set.
  base::UniqueFd destination_fd = TRY(open_destination(destination));
  struct stat info {};
  if (auto missing = missing_required_stream(frame_set)) return std::unexpected(std::move(*missing));

  const std::filesystem::path final_path = destination / name;
  // Without AT_SYMLINK_NOFOLLOW, a dangling link at the name fails this check and is not refused
  // here, and a name that appears later is not caught by this check either.
  if (::fstatat(destination_fd.get(), name.c_str(), &info, 0) == 0) {
    return std::unexpected(SnapshotError{SnapshotError::AlreadyExists{final_path.string()}});
  }

  StagingDirectory staging =
      TRY(StagingDirectory::create(destination_fd.get(), destination, fmt::format(".{}.{}.part", name, ::getpid())));
  SnapshotBuilder builder(staging, frame_set.frame_set_id);
  // Members are written in their given order, and the first failure stops the loop.
  for (const FrameSetMember& member : frame_set.members) TRY(builder.add(member));
  TRY(builder.add_metadata());

  if (hooks.before_rename_for_test) hooks.before_rename_for_test(staging.path(), final_path);
  // The returned optional warning is passed into the result unchanged.
  std::optional<std::string> warning = TRY(staging.rename_into_place(name, final_path, hooks.file_ops_for_test));
  return SnapshotResult{.path = final_path.string(), .frame_set_id = frame_set.frame_set_id,
                        .files = builder.take_files(), .warning = std::move(warning)};
}

}  // namespace capture
