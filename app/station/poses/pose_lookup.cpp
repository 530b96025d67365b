/*
 * Linear lookups in the loaded configuration and pose table. find_movement returns a pointer into
 * the caller's vector, valid only while that vector is unchanged. find_row_counts copies the
 * counts of the first row matching both movement and pose.
 */
#include "app/station/poses/pose_lookup.h"

namespace station {

const MovementGroup* find_movement(const std::vector<MovementGroup>& groups, std::string_view name) {
  for (const MovementGroup& group : groups) {
    // With duplicate names the first group wins.
    if (group.name == name) return &group;
  }
  return nullptr;
}

std::vector<std::string> movement_pose_names(const MovementGroup* group) {
  std::vector<std::string> names;
  if (group == nullptr) return names;
  // The poses are a map by name, so they come out sorted.
  for (const auto& [pose, counts] : group->poses) names.push_back(pose);
  return names;
}

std::optional<JointCounts> find_row_counts(const std::vector<PoseRow>& rows, std::string_view movement,
                                           std::string_view pose) {
  for (const PoseRow& row : rows) {
    if (row.movement == movement && row.pose == pose) return row.counts;
  }
  return std::nullopt;
}

}  // namespace station
