/*
 * Turns the file's raw configuration into a StationConfig by checking each value in a fixed order:
 * park counts, timing, joint limits, speeds, park time, confirmation settings, calibration, then
 * the movement groups. Each check either returns the typed value or a StationConfigError, and TRY
 * returns the first error at once, so later values are never checked. Missing optional keys get
 * their defaults here, and the defaults go through the same checks. read_station_config runs the
 * whole path: read the text, parse it, then validate.
 */
#include "app/station/config/station_config.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "app/station/config/config_location.h"
#include "app/station/config/config_reader.h"
#include "base/result.h"

namespace station {
namespace {

using config_error::InvalidRobotValue;

// Why six values are no JointCounts, or nothing when they are.
std::optional<std::string> joint_counts_problem(std::span<const std::int64_t> values) {
  // The count is checked before any element is read; e.g. five values give "got 5".
  if (values.size() != 6) return fmt::format("expected 6 values (axes 1..6), got {}", values.size());
  for (std::size_t axis = 0; axis < 6; ++axis) {
    if (values[axis] < 0 || values[axis] > kMaxJointCount) {
      // Axes are reported 1-based, so values[0] is axis 1.
      return fmt::format("axis {} = {} is outside 0..={}", axis + 1, values[axis], kMaxJointCount);
    }
  }
  return std::nullopt;
}

// Precondition: joint_counts_problem found nothing. This means there are six values, each in
// 0..=kMaxJointCount, and the cast to uint16 keeps every value.
JointCounts to_joint_counts(std::span<const std::int64_t> values) {
  JointCounts counts{};
  for (std::size_t axis = 0; axis < 6; ++axis) counts[axis] = static_cast<std::uint16_t>(values[axis]);
  return counts;
}

std::unexpected<StationConfigError> robot_value(std::string key, std::string reason) {
  return std::unexpected(config_failure(InvalidRobotValue{std::move(key), std::move(reason)}));
}

// The fallback passes through the same check as a written value. Zero and NaN fail because
// !(seconds > 0) is true for both.
std::expected<double, StationConfigError> seconds_above_zero(std::optional<double> value, double fallback,
                                                             std::string key) {
  const double seconds = value.value_or(fallback);
  if (!std::isfinite(seconds) || !(seconds > 0)) {
    return robot_value(std::move(key),
                       fmt::format("expected a number of seconds greater than 0, got {}", format_number(seconds)));
  }
  return seconds;
}

// Unlike seconds_above_zero, zero is accepted here; e.g. settle_s = 0 means no settling pause.
std::expected<double, StationConfigError> seconds_not_negative(std::optional<double> value, double fallback,
                                                               std::string key) {
  const double seconds = value.value_or(fallback);
  if (!std::isfinite(seconds) || seconds < 0) {
    return robot_value(std::move(key),
                       fmt::format("expected a number of seconds not less than 0, got {}", format_number(seconds)));
  }
  return seconds;
}

std::expected<JointLimits, StationConfigError> check_joint_limits(
    const std::optional<std::vector<std::array<std::int16_t, 2>>>& pairs) {
  auto invalid = [](std::string reason) {
    return std::unexpected(config_failure(config_error::InvalidJointLimits{std::move(reason)}));
  };
  // A missing key is an error rather than a default; the message shows the expected shape.
  if (!pairs) {
    return invalid(
        "Missing [robot].joint_limits (expected 6 pairs [low, high], e.g. [[0,4095], ... x5, [1200,1200]])");
  }
  if (pairs->size() != 6) {
    return invalid(fmt::format("expected 6 pairs [low, high] (axes 1..6, one pair per axis), but got {} pairs",
                               pairs->size()));
  }
  JointLimits limits{};
  for (std::size_t axis = 0; axis < 6; ++axis) {
    const auto [low, high] = (*pairs)[axis];
    // The order is checked before the range, so [5, 3] reports the reversed pair even when both
    // ends are in range.
    if (low > high) return invalid(fmt::format("axis {} has low {} greater than high {}", axis + 1, low, high));
    if (low < 0 || high > kMaxJointCount) {
      return invalid(fmt::format("axis {} interval [{}, {}] is outside 0..={}", axis + 1, low, high, kMaxJointCount));
    }
    limits[axis] = JointLimit{low, high};
  }
  return limits;
}

// Precondition: value is present. The move_speed caller checks this first, and the park_speed
// caller supplies 300 through value_or.
std::expected<std::uint16_t, StationConfigError> check_speed(std::optional<std::int64_t> value, bool is_move_speed) {
  const std::int64_t speed = *value;
  // Zero gets its own error ahead of the range test. Negative values and anything above 3400 fall
  // to the out-of-range error.
  if (speed == 0) {
    return is_move_speed ? std::unexpected(config_failure(config_error::MoveSpeedZero{}))
                         : std::unexpected(config_failure(config_error::ParkSpeedZero{}));
  }
  if (speed < 0 || speed > 3400) {
    return is_move_speed ? std::unexpected(config_failure(config_error::MoveSpeedOutOfRange{speed}))
                         : std::unexpected(config_failure(config_error::ParkSpeedOutOfRange{speed}));
  }
  return static_cast<std::uint16_t>(speed);
}

std::expected<CalibrationConfig, StationConfigError> check_calibration(const std::optional<CalibrationConfig>& given) {
  // The calibration table has no default; leaving it out fails.
  if (!given) return std::unexpected(config_failure(config_error::MissingCalibration{}));
  const CalibrationConfig& c = *given;
  // Comparisons alone would let not-a-number through; none of these may be.
  if (!std::isfinite(c.spacing_mm) || !(c.spacing_mm > 0)) {
    return robot_value("calibration.spacing_mm", "must be positive (millimeters)");
  }
  // min_pairs is unsigned, so 0 is the only value this rejects.
  if (c.min_pairs == 0) return robot_value("calibration.min_pairs", "must be at least 1");
  if (!std::isfinite(c.min_pitch_px) || c.min_pitch_px < 0 || !std::isfinite(c.expect_baseline_mm) ||
      !(c.expect_baseline_mm > 0) || !std::isfinite(c.baseline_tolerance_mm) || c.baseline_tolerance_mm < 0) {
    return robot_value("calibration",
                       "min_pitch_px / baseline_tolerance_mm must not be negative, and expect_baseline_mm must be "
                       "positive");
  }
  return c;
}

// index is the group's position in the file, which names a group that has no name.
std::expected<MovementGroup, StationConfigError> check_movement(const RawMovement& raw, std::size_t index) {
  if (!raw.name) return std::unexpected(config_failure(config_error::MovementWithoutName{index}));
  MovementGroup group;
  group.name = *raw.name;
  auto label = [&](std::string_view pose) { return fmt::format("movement {}.{}", group.name, pose); };
  // Built-in poses are checked before the extra ones, in this order. The first invalid one is the
  // error reported.
  for (const char* pose : {"center", "left", "right", "up", "down"}) {
    const auto& values = *raw.builtin(pose);
    if (!values) continue;
    group.poses[pose] = TRY(check_joint_counts(*values, label(pose)));
  }
  for (const auto& [key, value] : raw.others) {
    const toml::array* array = value.as_array();
    // Keys whose value is not an array are not poses; they stay in others untouched.
    if (!array) continue;
    const std::string name(key.str());
    // The name is judged before its values, so a bad name is reported even when its counts are
    // fine.
    if (!valid_pose_name(name)) return std::unexpected(config_failure(config_error::InvalidPoseName{name}));
    const auto values = TRY(integer_counts(*array, label(name)));
    group.poses[name] = TRY(check_joint_counts(values, label(name)));
  }
  return group;
}

}  // namespace

// Fixed notation never uses an exponent; e.g. 0.3 gives "0.3" and 1e20 gives
// "100000000000000000000". The 400-byte buffer holds the longest finite double written this way.
std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  LQ_INVARIANT(result.ec == std::errc{});
  return std::string(buffer, result.ptr);
}

std::string_view confirm_channel_text(ParkConfirmChannel channel) {
  // Every channel other than servo_read prints as "0x0B".
  return channel == ParkConfirmChannel::servo_read ? "0x38" : "0x0B";
}

// Accepts 1 to 32 characters: a lowercase letter or digit first, then also '_' or '-'. The
// built-in names, "name" and "coords" are rejected because they already mean something in a group;
// e.g. "pick-2" passes, while "Up" and "_a" fail.
bool valid_pose_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!lower_or_digit(c) && c != '_' && c != '-') return false;
  }
  for (const char* builtin : kBuiltinPoseNames) {
    if (name == builtin) return false;
  }
  return name != "name" && name != "coords";
}

std::expected<JointCounts, StationConfigError> check_joint_counts(std::span<const std::int64_t> values,
                                                                  std::string_view label) {
  if (auto problem = joint_counts_problem(values)) {
    return std::unexpected(config_failure(config_error::NotSixCounts{std::string(label), std::move(*problem)}));
  }
  return to_joint_counts(values);
}

// Only the element types are checked here; the count and the ranges are left to
// check_joint_counts.
std::expected<std::vector<std::int64_t>, StationConfigError> integer_counts(const toml::array& values,
                                                                            std::string_view label) {
  std::vector<std::int64_t> counts;
  counts.reserve(values.size());
  for (const toml::node& element : values) {
    const auto* integer = element.as_integer();
    if (!integer) {
      return std::unexpected(config_failure(config_error::NotSixCounts{
          std::string(label), fmt::format("every item must be an integer count, got {}", toml_type_name(element))}));
    }
    counts.push_back(integer->get());
  }
  return counts;
}

std::expected<StationConfig, StationConfigError> validate_station_config(const RawStationConfig& raw,
                                                                         std::optional<std::filesystem::path> path) {
  const RawRobot& robot = raw.robot;
  StationConfig config;
  config.path = std::move(path);

  // park_counts is required and must be six counts in range before anything else is checked.
  if (!robot.park_counts) return std::unexpected(config_failure(config_error::MissingParkCounts{}));
  if (auto problem = joint_counts_problem(*robot.park_counts)) {
    return std::unexpected(config_failure(config_error::RobotKeyNotSixCounts{"park_counts", std::move(*problem)}));
  }
  config.park_counts = to_joint_counts(*robot.park_counts);

  // Defaults are 20 s timeout, 0.3 s settle and 600 s manual limit.
  config.timeout_s = TRY(seconds_above_zero(robot.timeout_s, 20.0, "timeout_s"));
  config.settle_s = TRY(seconds_not_negative(robot.settle_s, 0.3, "settle_s"));
  config.manual_limit_s = TRY(seconds_not_negative(robot.manual_limit_s, 600.0, "manual_limit_s"));

  config.joint_limits = TRY(check_joint_limits(robot.joint_limits));
  // Each park count must lie in its axis's limits; e.g. a limit of [1200, 1200] with a park count
  // of 1300 fails for that axis.
  for (std::size_t axis = 0; axis < 6; ++axis) {
    const auto [low, high] = config.joint_limits[axis];
    const std::int64_t count = config.park_counts[axis];
    if (count < low || count > high) {
      return std::unexpected(
          config_failure(config_error::ParkOutsideJointLimits{static_cast<int>(axis + 1), count, low, high}));
    }
  }

  // move_speed has no default; park_speed falls back to 300.
  if (!robot.move_speed) return std::unexpected(config_failure(config_error::MissingRobotKey{"move_speed"}));
  config.move_speed = TRY(check_speed(robot.move_speed, true));
  config.park_speed = TRY(check_speed(robot.park_speed.value_or(300), false));

  // The default is 800. Zero or a negative value fails, and so does anything above 65535, which
  // would not fit the uint16 field.
  const std::int64_t park_time = robot.park_time_ms.value_or(800);
  if (park_time <= 0) {
    return robot_value("park_time_ms",
                       "must be positive (milliseconds; larger is slower and gentler; the reference implementation "
                       "defaults to 800)");
  }
  if (park_time > 65535) return robot_value("park_time_ms", fmt::format("{} is outside the u16 range", park_time));
  config.park_time_ms = static_cast<std::uint16_t>(park_time);

  config.park_confirm_required = robot.park_confirm_required.value_or(false);
  // A given tolerance is used as written. If it is missing while confirmation is required, that is
  // an error. Otherwise 20 per axis is used and marked provisional.
  if (robot.park_counts_tolerance) {
    config.park_counts_tolerance = *robot.park_counts_tolerance;
    config.tolerance_provisional = false;
  } else if (config.park_confirm_required) {
    return std::unexpected(config_failure(config_error::MissingConfirmBand{"park_counts_tolerance"}));
  } else {
    config.park_counts_tolerance = {20, 20, 20, 20, 20, 20};
    config.tolerance_provisional = true;
  }

  // An absent channel or "0x0B" leaves the field as StationConfig initializes it. Only "0x38"
  // selects servo_read, and any other text is an error.
  if (robot.park_confirm_channel && *robot.park_confirm_channel != "0x0B") {
    if (*robot.park_confirm_channel != "0x38") {
      return std::unexpected(config_failure(config_error::InvalidConfirmChannel{*robot.park_confirm_channel}));
    }
    config.park_confirm_channel = ParkConfirmChannel::servo_read;
  }

  config.calibration = TRY(check_calibration(raw.calibration));

  // Groups are validated in file order, and the first invalid one aborts the whole config.
  for (std::size_t i = 0; i < raw.movements.size(); ++i) {
    config.movements.push_back(TRY(check_movement(raw.movements[i], i)));
  }

  // The remaining keys cannot fail: they take defaults, and the carried, joints and extra tables
  // are copied unchanged.
  config.id = robot.id.value_or("");
  config.calibration_path = robot.calibration_path;
  config.board_margin_px = robot.board_margin_px.value_or(12);
  config.zone_view = robot.zone_view.value_or("rotated-180");
  config.park_mode = robot.park_mode.value_or(MoveMode::exact);
  config.carried = robot.carried;
  config.joints = robot.joints;
  config.extra = robot.extra;
  return config;
}

std::expected<StationConfig, StationConfigError> read_station_config(const std::filesystem::path& path) {
  const std::string text = TRY(read_config_text(path));
  // The path's text is passed to the parser, and the validated config records the path.
  const RawStationConfig raw = TRY(parse_station_config_text(text, path_text(path)));
  return validate_station_config(raw, path);
}

}  // namespace station
