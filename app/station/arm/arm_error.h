#pragma once
// ArmError: the one error of every arm operation, each variant with a stable
// snake_case code and a complete sentence. Also the evidence records that
// some variants carry.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/station/config/station_config.h"
#include "app/station/transport/transport_error.h"
#include "base/os_error.h"

namespace station {

// Signed counts as the arm layer handles targets and tolerances.
using AxisCounts = std::array<std::int16_t, 6>;

// One axis outside its tolerance after the safe-pose walk.
struct AxisMiss {
  int axis = 0;  // 1..6
  std::uint16_t read = 0;
  std::uint16_t target = 0;
  std::int16_t difference = 0;  // read - target, saturating

  friend bool operator==(const AxisMiss&, const AxisMiss&) = default;
};

// The evidence a torque release gathers about the safe pose.
struct ParkConfirmation {
  ParkConfirmChannel channel = ParkConfirmChannel::at32_cache;
  JointCounts target{};
  AxisCounts tolerance{};
  std::optional<JointCounts> before;
  std::optional<JointCounts> after;
  std::optional<std::vector<AxisMiss>> misses;  // absent when the read after the walk failed
};

// x, y, z, pitch, roll, claw.
struct Coordinates {
  std::array<std::int16_t, 6> values{};
  // "x=120 y=-35 z=200 pitch=0 roll=0 claw=1195"
  std::string text() const;
};

// One axis that did not converge, with its tolerance.
struct AxisOff {
  int axis = 0;
  std::int32_t off = 0;
  std::uint16_t tolerance = 0;
};

struct ArmError;
using ArmErrorPtr = std::shared_ptr<const ArmError>;

namespace arm_error {
struct Config { StationConfigError error; };
struct Io { TransportError error; };
struct WorkerUnavailable { std::string job; std::string reason; };
struct WorkerSpawnFailed { base::OsError error; };
struct ReadbackIncomplete { std::string missing; };
struct NotConverged {
  std::chrono::nanoseconds within{};
  Coordinates target;
  Coordinates last_read;
  std::vector<AxisOff> misses;
  std::uint32_t readbacks = 0;
  std::uint32_t failed = 0;
};
struct ReadbackFailed { std::uint32_t attempts = 0; std::chrono::nanoseconds within{}; ArmErrorPtr last; };
struct Busy { std::string operation; std::string reason; std::uint8_t owner = 255; };
struct NotAtPark { std::string operation; ParkConfirmation confirmation; };
struct InvalidSpeed {};
struct TorquePartial { std::string operation; std::vector<int> written; int failing_servo = 0; ArmErrorPtr error; };
struct Internal { std::string text; };
}  // namespace arm_error

struct ArmError {
  std::variant<arm_error::Config, arm_error::Io, arm_error::WorkerUnavailable, arm_error::WorkerSpawnFailed,
               arm_error::ReadbackIncomplete, arm_error::NotConverged, arm_error::ReadbackFailed, arm_error::Busy,
               arm_error::NotAtPark, arm_error::InvalidSpeed, arm_error::TorquePartial, arm_error::Internal>
      detail;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(detail);
  }
  template <class V>
  const V& as() const {
    return std::get<V>(detail);
  }
  std::string text() const;
  std::string_view code() const;

  static ArmError io(TransportError error) { return ArmError{arm_error::Io{std::move(error)}}; }
};

ArmErrorPtr share(ArmError error);

}  // namespace station
