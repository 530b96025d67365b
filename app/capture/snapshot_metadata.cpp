/*
 * Builds the two JSON records by assigning keys to base::json::Ordered objects one at a time, so
 * each object keeps the order the keys are set in here. snapshot_metadata_json turns each member
 * into its own object and appends it in the metadata's order.
 */
#include "app/capture/snapshot_metadata.h"

namespace capture {

using base::json::Ordered;

base::json::Ordered snapshot_metadata_json(const SnapshotMetadata& metadata) {
  // Starts from an explicit empty array, so a snapshot with no members still writes an array under
  // "members".
  Ordered members = Ordered::array();
  for (const SnapshotMemberMetadata& m : metadata.members) {
    Ordered member;
    member["streamId"] = m.stream_id;
    member["formatId"] = m.format_id;
    member["width"] = m.width;
    member["height"] = m.height;
    member["strideBytes"] = m.stride_bytes;
    member["nativeSequence"] = m.native_sequence;
    member["deviceTimestampUs"] = std::to_string(m.device_timestamp_us);
    member["file"] = m.file;
    members.push_back(std::move(member));
  }
  Ordered out;
  out["schemaVersion"] = metadata.schema_version;
  out["frameSetId"] = std::to_string(metadata.frame_set_id);
  out["deviceTimestampUs"] = std::to_string(metadata.device_timestamp_us);
  out["members"] = std::move(members);
  return out;
}

base::json::Ordered snapshot_result_json(const SnapshotResult& result) {
  Ordered out;
  out["path"] = result.path;
  out["frameSetId"] = std::to_string(result.frame_set_id);
  out["files"] = result.files;
  if (result.warning) out["warning"] = *result.warning;
  return out;
}

}  // namespace capture
