#pragma once
// The records a snapshot writes and answers: metadata.json and the
// command's reply, each with its declared key order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace capture {

struct SnapshotMemberMetadata {
  std::uint32_t stream_id = 0;
  std::uint32_t format_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride_bytes = 0;
  std::uint32_t native_sequence = 0;
  std::uint64_t device_timestamp_us = 0;
  std::string file;  // "depth.pgm" for the depth member
};

struct SnapshotMetadata {
  std::uint32_t schema_version = 1;
  std::uint64_t frame_set_id = 0;
  std::uint64_t device_timestamp_us = 0;  // the smallest of the written members'
  std::vector<SnapshotMemberMetadata> members;  // in the frame set's order
};

struct SnapshotResult {
  std::string path;  // the final directory
  std::uint64_t frame_set_id = 0;
  std::vector<std::string> files;  // in writing order
  std::optional<std::string> warning;  // taken, but maybe not on disk yet
};

// schemaVersion, frameSetId, deviceTimestampUs, members; 64-bit values as
// decimal strings.
base::json::Ordered snapshot_metadata_json(const SnapshotMetadata& metadata);
// path, frameSetId, files, and "warning" only when there is one.
base::json::Ordered snapshot_result_json(const SnapshotResult& result);

}  // namespace capture
