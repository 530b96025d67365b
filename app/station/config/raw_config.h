#pragma once
// The station configuration as the file states it, before defaults and ranges
// are applied (that is read_station_config's work). Every [robot] key is
// optional here.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <toml++/toml.h>

namespace station {

enum class MoveMode : std::uint8_t { exact = 0, sync = 1 };

// [robot] keys that the station carries unchanged and never judges.
struct CarriedRobotKeys {
  std::optional<std::vector<std::int64_t>> park;
  std::optional<double> park_timeout_s;
  std::optional<bool> park_on_exit;
  std::optional<std::string> move_mode;
  std::optional<bool> soft_approach;
  std::optional<std::int64_t> speed_limit_counts;
  std::optional<double> trajectory_ramp_s;
  std::optional<std::int64_t> staging_travel_counts;
  std::optional<std::int64_t> acceleration;
  std::optional<std::int64_t> position_p_coefficient;
  std::optional<std::int64_t> position_i_coefficient;
  std::optional<std::int64_t> position_d_coefficient;
  std::optional<std::int64_t> min_pitch_px;
  std::optional<std::string> calibrated_at;
};

struct RawRobot {
  std::optional<std::string> id;
  std::optional<std::string> calibration_path;
  std::optional<double> timeout_s;
  std::optional<double> settle_s;
  std::optional<std::int64_t> board_margin_px;
  std::optional<std::string> zone_view;
  std::optional<std::vector<std::int64_t>> park_counts;
  std::optional<MoveMode> park_mode;
  std::optional<std::int64_t> park_time_ms;
  std::optional<std::int64_t> park_speed;
  std::optional<std::int64_t> move_speed;
  std::optional<std::array<std::int16_t, 6>> park_counts_tolerance;
  std::optional<bool> park_confirm_required;
  std::optional<std::string> park_confirm_channel;
  // Any number of pairs here; validation wants exactly six.
  std::optional<std::vector<std::array<std::int16_t, 2>>> joint_limits;
  std::optional<double> manual_limit_s;
  CarriedRobotKeys carried;
  toml::table joints;
  toml::table extra;  // every key the schema does not name, e.g. port
};

struct PoseTable {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::int16_t z = 0;
  std::int16_t pitch_tenths = 0;
  std::int16_t roll = 0;
  std::int16_t claw = 0;
};

using PoseSpec = std::variant<std::array<std::int16_t, 6>, PoseTable>;

inline constexpr std::array<const char*, 5> kBuiltinPoseNames{"center", "up", "down", "left", "right"};

struct RawMovement {
  std::optional<std::string> name;
  std::optional<std::vector<std::int64_t>> center;
  std::optional<std::vector<std::int64_t>> up;
  std::optional<std::vector<std::int64_t>> down;
  std::optional<std::vector<std::int64_t>> left;
  std::optional<std::vector<std::int64_t>> right;
  std::map<std::string, PoseSpec> coords;
  // Every other key as written; an array among them is an extra pose.
  toml::table others;

  // The built-in pose of that name (center, up, down, left, right), or null.
  const std::optional<std::vector<std::int64_t>>* builtin(std::string_view pose) const;
  std::optional<std::vector<std::int64_t>>* builtin(std::string_view pose);
};

struct CalibrationConfig {
  std::string pattern;
  double spacing_mm = 0;
  std::uint32_t min_pairs = 0;
  double min_pitch_px = 0;
  double expect_baseline_mm = 0;
  double baseline_tolerance_mm = 0;
};

struct RawStationConfig {
  RawRobot robot;
  std::vector<RawMovement> movements;
  std::optional<CalibrationConfig> calibration;
};

}  // namespace station
