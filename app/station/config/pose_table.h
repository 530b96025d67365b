#pragma once
// The station's pose table: one row per pose of every movement group, in the
// order the page shows and the run walks them, with the groups' structural
// problems beside it.

#include <cstdint>
#include <string>
#include <vector>

#include "app/station/config/station_config.h"

namespace station {

struct PoseRow {
  std::string movement;
  std::string pose;
  JointCounts counts{};
  std::string status;   // filled by the controller after edits and walks
  bool marked = false;  // the controller's own row state
};

struct StationPoses {
  std::vector<PoseRow> rows;
  std::vector<std::string> problems;  // the configuration is not ready while any stands
  std::uint16_t move_speed = 0;
  std::uint16_t park_speed = 0;
  std::uint16_t park_time_ms = 0;
  // The exact-mode speed matching the park time (time in ms = 20000 / speed).
  std::uint16_t park_speed_equivalent = 0;
};

// Per group in file order: its built-in poses (center, up, down, left,
// right), then its other poses in byte order of their names.
StationPoses build_pose_table(const StationConfig& config);

// "the config has no movement group at all", "a movement group has an empty
// name", "movement {} appears {} times"; empty when the groups are sound.
std::vector<std::string> check_movement_groups(const std::vector<MovementGroup>& groups);

}  // namespace station
