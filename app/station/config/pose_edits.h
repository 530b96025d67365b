#pragma once
// The structural edits of the movement groups (add a pose, delete a pose,
// copy a group), the cell write and the speed change. Each re-reads the
// file under the write-back lock, checks the request against the parsed
// document, changes only the affected lines and writes the file back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "app/station/config/config_reader.h"
#include "app/station/config/raw_config.h"
#include "app/station/config/write_back.h"
#include "app/station/config/station_config.h"
#include "app/station/config/station_config_error.h"
#include "base/atomic_file.h"

namespace station {

// The integers a group holds under `pose`, or nothing when the key is
// missing, is no array, or holds an element that is not an integer.
std::optional<std::vector<std::int64_t>> pose_value(const RawMovement& group, std::string_view pose);

// The pose's counts in the first group of that name, when they pass every
// check; otherwise nothing.
std::optional<JointCounts> movement_pose_counts(const std::vector<RawMovement>& groups, std::string_view group,
                                                std::string_view pose);

// Names of the groups that have one, in file order.
std::vector<std::string> movement_group_names(const std::vector<RawMovement>& groups);

// "{source}-2", "{source}-3", ...: the first not among `existing`.
std::string free_group_name(std::string_view source, const std::vector<std::string>& existing);

std::expected<void, StationConfigError> add_pose_key(const std::filesystem::path& path, std::string_view group,
                                                     std::string_view pose, const JointCounts& counts,
                                                     const base::FileOps* ops = nullptr);

std::expected<void, StationConfigError> delete_pose_key(const std::filesystem::path& path, std::string_view group,
                                                        std::string_view pose, const base::FileOps* ops = nullptr);

// Copies the source group's valid poses into a new group appended at the end
// of the file; returns the new group's name.
std::expected<std::string, StationConfigError> append_movement_group(const std::filesystem::path& path,
                                                                     std::string_view source,
                                                                     std::optional<std::string_view> new_name,
                                                                     const base::FileOps* ops = nullptr);

// The controller's cell write: `pose` of `group` now holds `counts`, replaced
// in place or added at the end of the group. Returns the backup's path text.
std::expected<std::string, StationConfigError> write_movement_pose(const std::filesystem::path& path,
                                                                   std::string_view group, std::string_view pose,
                                                                   const JointCounts& counts,
                                                                   const base::FileOps* ops = nullptr);

// The cell planner sees the file's own document and the pose's counts in it
// and answers the counts to write, or nothing when the cell stays as it is.
using PoseCountsPlanner = std::function<std::expected<std::optional<JointCounts>, StationConfigError>(
    const StationDocument& document, const JointCounts& current)>;

// The cell write planned from the very text it replaces, under the
// write-back lock: a pose missing from the file is PoseWithoutCounts and
// never re-created, a group missing is MovementNotFound.
std::expected<EditOutcome, StationConfigError> edit_movement_pose(const std::filesystem::path& path,
                                                                  std::string_view group, std::string_view pose,
                                                                  const PoseCountsPlanner& plan,
                                                                  const base::FileOps* ops = nullptr);

inline constexpr std::uint32_t kMaxSpeed = 3400;

struct SpeedChange {
  std::filesystem::path path;
  std::optional<std::uint16_t> previous_move_speed;  // absent when the file had none that fits
  std::uint16_t speed = 0;                           // the requested speed limited to 3400
  std::uint16_t park_time_ms = 0;                    // 20000 / speed
  bool clamped = false;
  std::optional<std::string> backup;  // absent when the file already held these values
};

SpeedChange speed_change_record(std::filesystem::path path, std::optional<std::uint16_t> previous_move_speed,
                                std::uint16_t speed, std::uint16_t park_time_ms, bool clamped,
                                std::optional<std::string> backup);

// Writes move_speed and park_speed (the request limited to 3400) and the
// matching park_time_ms into [robot], once, unless they already hold them.
// A request of 0 (maximum speed to the firmware) is MoveSpeedZero.
std::expected<SpeedChange, StationConfigError> apply_speed_change(const std::filesystem::path& path,
                                                                  std::uint32_t requested_speed,
                                                                  const base::FileOps* ops = nullptr);

}  // namespace station
