#pragma once
// Lookups in the loaded configuration and the pose table: a group by name,
// its pose names, one row's counts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/config/pose_table.h"
#include "app/station/config/station_config.h"

namespace station {

// The group with exactly that name, or none.
const MovementGroup* find_movement(const std::vector<MovementGroup>& groups, std::string_view name);

// The group's pose names in sorted order; empty for no group.
std::vector<std::string> movement_pose_names(const MovementGroup* group);

// The counts of the row whose movement and pose both match, or none.
std::optional<JointCounts> find_row_counts(const std::vector<PoseRow>& rows, std::string_view movement,
                                           std::string_view pose);

}  // namespace station
