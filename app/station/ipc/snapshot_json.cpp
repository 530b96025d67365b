/*
 * Turns a StationSnapshot into the JSON object the station screen reads. It also wraps a source's
 * snapshot in an expected whose error is already a finished error reply. snapshot_value copies
 * each field under a fixed key and nests each sub-record as its own object. poses_value puts the
 * pose rows into a fixed six-joint table and lists, per movement, the built-in poses that are
 * missing. station_snapshot_json reads the snapshot and then the capability from the source, may
 * replace the readout, and turns any exception thrown while serializing into an internal error.
 */
#include "app/station/ipc/snapshot_json.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "app/station/ipc/reply.h"

namespace station {
namespace {

using base::json::Value;

// kJoints drives the columns, joints, labels and ranges together, so the table always has "Pose"
// followed by six joint columns.
constexpr std::array<std::string_view, 6> kJoints{"j1", "j2", "j3", "j4", "j5", "j6"};
constexpr std::array<std::string_view, 5> kBuiltInPoses{"center", "up", "down", "left", "right"};

// Absent text becomes JSON null rather than a missing key, so the page always finds every key.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

Value pane_value(const PaneState& pane) { return {{"available", pane.available}, {"reason", optional_text(pane.reason)}}; }

std::string row_label(const SnapshotPoseRow& row) { return fmt::format("{}.{}", row.movement, row.pose); }

// For each movement with rows, in order of first appearance, the built-in
// poses it lacks.
Value missing_poses(const std::vector<SnapshotPoseRow>& rows) {
  // Movements are collected in order of first appearance with a linear search: rows for A, B, A
  // give A, B.
  std::vector<std::string> movements;
  for (const auto& row : rows) {
    if (std::find(movements.begin(), movements.end(), row.movement) == movements.end()) {
      movements.push_back(row.movement);
    }
  }
  Value out = Value::array();
  for (const auto& movement : movements) {
    for (const std::string_view pose : kBuiltInPoses) {
      // Example: rows wave.center and wave.up give missing wave.down, wave.left and wave.right, in
      // kBuiltInPoses order. A movement with no rows at all is never reported.
      const bool present = std::any_of(rows.begin(), rows.end(), [&](const SnapshotPoseRow& row) {
        return row.movement == movement && row.pose == pose;
      });
      if (!present) out.push_back(fmt::format("{}.{}", movement, pose));
    }
  }
  return out;
}

Value poses_value(const std::vector<SnapshotPoseRow>& rows) {
  Value columns = Value::array({"Pose"});
  Value joints = Value::array();
  Value labels = Value::array();
  Value ranges = Value::object();
  for (std::size_t i = 0; i < kJoints.size(); ++i) {
    columns.push_back(kJoints[i]);
    joints.push_back(kJoints[i]);
    labels.push_back(fmt::format("Joint {}", i + 1));
    // Every joint gets the same fixed range 0..4095, whatever the rows hold.
    ranges[std::string(kJoints[i])] = Value::array({0, 4095});
  }
  Value row_values = Value::array();
  for (const auto& row : rows) {
    Value cells = Value::array();
    // Cells are written as decimal strings, not numbers, so -12 becomes "-12".
    for (const std::int16_t cell : row.cells) cells.push_back(std::to_string(cell));
    row_values.push_back({{"label", row_label(row)},
                          {"movement", row.movement},
                          {"pose", row.pose},
                          {"cells", std::move(cells)},
                          {"status", row.status},
                          {"running", row.running}});
  }
  return {{"columns", std::move(columns)}, {"joints", std::move(joints)}, {"labels", std::move(labels)},
          {"rows", std::move(row_values)},   {"ranges", std::move(ranges)}, {"missing", missing_poses(rows)}};
}

}  // namespace

Value snapshot_value(const StationSnapshot& s) {
  Value out = Value::object();
  out["state"] = s.state;
  out["state_label"] = s.state_label;
  out["primary"] = {{"action", std::string(primary_action_text(s.primary.action))},
                    {"label", s.primary.label},
                    {"enabled", s.primary.enabled}};
  out["progress"] = s.progress;
  out["message"] = s.message;
  out["index"] = s.index;
  out["total"] = s.total;
  out["label"] = s.label;
  out["movement"] = s.movement;
  out["pose"] = s.pose;
  out["captured"] = s.captured;
  out["result"] = {{"ok", s.result.ok}, {"line", s.result.line}, {"run_dir", s.result.run_dir}};
  out["deploy"] = {{"state", s.deploy.state}, {"line", s.deploy.line}};
  out["speed"] = {{"move_speed", s.speed.move_speed},
                  {"park_speed", s.speed.park_speed},
                  {"park_time_ms", s.speed.park_time_ms},
                  {"exact_speed", s.speed.exact_speed}};
  out["device"] = {{"line", s.device.line}, {"readiness", optional_text(s.device.readiness)}};
  out["readout"] = s.readout;
  out["log"] = s.log;
  out["panes"] = {{"left", pane_value(s.panes.left)},
                  {"right", pane_value(s.panes.right)},
                  {"depth", pane_value(s.panes.depth)}};
  // The boolean mode becomes a name: true gives "depth" and false gives "stereo".
  out["view"] = {{"mode", s.view.mode ? "depth" : "stereo"}, {"pair", s.view.pair}, {"depth", s.view.depth}};
  out["manual"] = {{"released", s.manual.released},
                   {"seconds_left", s.manual.seconds_left ? Value(*s.manual.seconds_left) : Value(nullptr)},
                   {"pending", s.manual.pending}};
  out["poses"] = poses_value(s.poses);
  return out;
}

std::expected<Value, Value> station_snapshot_json(StationSource& source) {
  StationSnapshot snapshot = source.snapshot();
  const Capability capability = source.capability();
  // Capability is asked after the snapshot. When it is unavailable, its evidence overwrites
  // whatever readout the snapshot carried: evidence "port busy" gives "(Arm readout unavailable:
  // port busy)".
  if (!capability.available) snapshot.readout = fmt::format("(Arm readout unavailable: {})", capability.evidence);
  // Only serialization is guarded. Exceptions from snapshot() or capability() reach the caller. A
  // caught message becomes an internal error reply.
  try {
    return snapshot_value(snapshot);
  } catch (const std::exception& e) {
    return std::unexpected(
        error_reply_json(CameraLinkError::internal(fmt::format("Snapshot serialization failed: {}", e.what()))));
  }
}

}  // namespace station
