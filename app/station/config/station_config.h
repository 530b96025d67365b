#pragma once
// The validated station configuration. Values that drive the arm (the safe
// pose, the joint limits, the calibration move speed) are never defaulted:
// the file must state them.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "app/station/config/raw_config.h"
#include "app/station/config/station_config_error.h"

namespace station {

inline constexpr std::int64_t kMaxJointCount = 4095;

// Six servo counts 0..=4095, axes 1 to 6 in order.
using JointCounts = std::array<std::uint16_t, 6>;

struct JointLimit {
  std::int16_t low = 0;
  std::int16_t high = 0;
};
using JointLimits = std::array<JointLimit, 6>;

enum class ParkConfirmChannel : std::uint8_t {
  at32_cache,  // "0x0B"
  servo_read,  // "0x38"
};

struct MovementGroup {
  std::string name;
  std::map<std::string, JointCounts> poses;  // built-in and extra poses, by name
};

struct StationConfig {
  std::optional<std::filesystem::path> path;  // absent for a configuration built from text
  std::string id;
  std::optional<std::string> calibration_path;
  double timeout_s = 20.0;
  double settle_s = 0.3;
  std::int64_t board_margin_px = 12;
  std::string zone_view = "rotated-180";
  JointCounts park_counts{};
  MoveMode park_mode = MoveMode::exact;
  std::uint16_t park_time_ms = 800;
  std::uint16_t park_speed = 300;
  std::uint16_t move_speed = 0;
  std::array<std::int16_t, 6> park_counts_tolerance{20, 20, 20, 20, 20, 20};
  bool tolerance_provisional = false;
  bool park_confirm_required = false;
  ParkConfirmChannel park_confirm_channel = ParkConfirmChannel::at32_cache;
  JointLimits joint_limits{};
  double manual_limit_s = 600.0;
  CarriedRobotKeys carried;  // park (the legacy arm's safe pose, never used as ours) and the rest
  toml::table joints;
  toml::table extra;
  std::vector<MovementGroup> movements;
  CalibrationConfig calibration;
};

// Reads, parses and validates the file; stops at the first failure.
std::expected<StationConfig, StationConfigError> read_station_config(const std::filesystem::path& path);

// The checks of read_station_config on records already read. `path` is the
// file they came from, or none for a configuration built from text.
std::expected<StationConfig, StationConfigError> validate_station_config(
    const RawStationConfig& raw, std::optional<std::filesystem::path> path);

// Six values, each 0..=4095; otherwise NotSixCounts with the label.
std::expected<JointCounts, StationConfigError> check_joint_counts(std::span<const std::int64_t> values,
                                                                  std::string_view label);

// The elements of a pose value as integers; otherwise NotSixCounts with
// "every item must be an integer count, got {}" naming the first other
// element's TOML type.
std::expected<std::vector<std::int64_t>, StationConfigError> integer_counts(const toml::array& values,
                                                                            std::string_view label);

// 1 to 32 bytes of [a-z0-9_-], beginning with a letter or digit, and not a
// built-in pose name. Nor "name" or "coords": those keys are the group's own
// lines, and a pose under either would overwrite them.
bool valid_pose_name(std::string_view name);

// The shortest plain decimal that reads back as the same number: -1, 0.25,
// 100000000000000000000; not-a-number as NaN, infinities as inf and -inf.
std::string format_number(double value);

// "0x0B" or "0x38".
std::string_view confirm_channel_text(ParkConfirmChannel channel);

}  // namespace station
