/*
 * Builds the page's pose table from a validated StationConfig: each group in file order
 * contributes its built-in poses in kBuiltinPoseNames order, then its other poses in the order of
 * the group's pose map. The structural problems from check_movement_groups and the speed fields
 * are copied alongside the rows.
 */
#include "app/station/config/pose_table.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>

#include "app/station/config/line_editor.h"

namespace station {
namespace {

bool is_builtin(std::string_view pose) {
  return std::ranges::find(kBuiltinPoseNames, pose) != kBuiltinPoseNames.end();
}

}  // namespace

StationPoses build_pose_table(const StationConfig& config) {
  StationPoses table;
  for (const MovementGroup& group : config.movements) {
    for (const char* pose : kBuiltinPoseNames) {
      if (auto it = group.poses.find(pose); it != group.poses.end()) {
        table.rows.push_back(PoseRow{group.name, pose, it->second, {}, false});
      }
    }
    // The built-in poses are in the same map, so they are skipped here; otherwise each would
    // appear twice.
    for (const auto& [pose, counts] : group.poses) {
      if (!is_builtin(pose)) table.rows.push_back(PoseRow{group.name, pose, counts, {}, false});
    }
  }
  table.problems = check_movement_groups(config.movements);
  table.move_speed = config.move_speed;
  table.park_speed = config.park_speed;
  table.park_time_ms = config.park_time_ms;
  // Clamping the divisor to 1 keeps a park time of 0 from dividing by zero; e.g. 800 ms gives
  // 20000 / 800 = 25.
  table.park_speed_equivalent = static_cast<std::uint16_t>(20000 / std::max<std::uint16_t>(config.park_time_ms, 1));
  return table;
}

std::vector<std::string> check_movement_groups(const std::vector<MovementGroup>& groups) {
  // With no groups at all this single problem is returned and no other check runs.
  if (groups.empty()) return {"the config has no movement group at all"};
  std::vector<std::string> problems;
  std::map<std::string, std::size_t> counts;
  for (const MovementGroup& group : groups) {
    // A name of only whitespace counts as empty, but duplicates are counted by the untrimmed name,
    // so "a" and "a " are different groups.
    if (trim(group.name).empty()) problems.emplace_back("a movement group has an empty name");
    ++counts[group.name];
  }
  for (const auto& [name, count] : counts) {
    if (count > 1) problems.push_back(fmt::format("movement {} appears {} times", name, count));
  }
  return problems;
}

}  // namespace station
