#pragma once
// The one error of reading, validating and writing back the station
// configuration. Every variant renders one complete sentence; replies pair it
// with the code "station_config".

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace station {

inline constexpr std::string_view kStationConfigCode = "station_config";

// A pose-cell input of the page that cannot be used; it reaches the page
// wrapped in StationConfigError's InvalidCellInput.
namespace cell_input_error {
struct UnknownAxis { std::string axis; };
struct NotACount { std::string input; };
struct Unparsable { std::string input; std::string expected; std::string why; };
struct ZeroTrim {};
struct OutOfRange {
  std::string label;
  std::string input;
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::string unit;
};
}  // namespace cell_input_error

struct CellInputError {
  std::variant<cell_input_error::UnknownAxis, cell_input_error::NotACount, cell_input_error::Unparsable,
               cell_input_error::ZeroTrim, cell_input_error::OutOfRange>
      detail;
  std::string text() const;
};

namespace config_error {
struct ReadFailed { std::string path; std::string reason; };
struct WriteFailed { std::string path; std::string reason; };
struct InvalidToml { std::string path; std::string reader_error; };
struct MissingRobotKey { std::string key; };
struct MissingParkCounts {};
struct MovementWithoutName { std::size_t index = 0; };
struct PoseWithoutCounts { std::string movement; std::string pose; };
struct PoseExists { std::string movement; std::string pose; };
struct LastPose { std::string pose; std::string movement; };
struct EmptySourceGroup { std::string movement; };
struct GroupExists { std::string movement; };
struct InvalidPoseName { std::string name; };
struct NotSixCounts { std::string label; std::string reason; };
struct MovementNotFound { std::string movement; std::string path; };
struct InvalidRobotValue { std::string key; std::string reason; };
struct MissingConfirmBand { std::string key; };
struct RobotKeyNotSixCounts { std::string key; std::string reason; };
struct MoveSpeedZero {};
struct MoveSpeedOutOfRange { std::int64_t value = 0; };
struct ParkSpeedZero {};
struct ParkSpeedOutOfRange { std::int64_t value = 0; };
struct InvalidConfirmChannel { std::string given; };
struct InvalidJointLimits { std::string reason; };
struct ParkOutsideJointLimits { int axis = 0; std::int64_t value = 0; std::int64_t low = 0; std::int64_t high = 0; };
struct MissingCalibration {};
struct InvalidCellInput { CellInputError error; };
struct RobotTableNotFound { std::string path; std::string key; };
struct MovementLinesNotFound { std::string movement; std::string path; std::string key; };
// A new group's name is written between double quotes as it stands, so a
// quote, a backslash or a control character would change what the file says.
struct UnsafeGroupName { std::string name; };
}  // namespace config_error

struct StationConfigError {
  std::variant<config_error::ReadFailed, config_error::WriteFailed, config_error::InvalidToml,
               config_error::MissingRobotKey, config_error::MissingParkCounts, config_error::MovementWithoutName,
               config_error::PoseWithoutCounts, config_error::PoseExists, config_error::LastPose,
               config_error::EmptySourceGroup, config_error::GroupExists, config_error::InvalidPoseName,
               config_error::NotSixCounts, config_error::MovementNotFound, config_error::InvalidRobotValue,
               config_error::MissingConfirmBand, config_error::RobotKeyNotSixCounts, config_error::MoveSpeedZero,
               config_error::MoveSpeedOutOfRange, config_error::ParkSpeedZero, config_error::ParkSpeedOutOfRange,
               config_error::InvalidConfirmChannel, config_error::InvalidJointLimits,
               config_error::ParkOutsideJointLimits, config_error::MissingCalibration, config_error::InvalidCellInput,
               config_error::RobotTableNotFound, config_error::MovementLinesNotFound, config_error::UnsafeGroupName>
      detail;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(detail);
  }
  std::string text() const;
  std::string_view code() const { return kStationConfigCode; }
};

template <class V>
StationConfigError config_failure(V variant) {
  return StationConfigError{std::move(variant)};
}

// The path of a configuration that was built from text in memory.
inline constexpr std::string_view kInMemoryConfig = "<in-memory config>";

}  // namespace station
