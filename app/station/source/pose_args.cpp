/*
 * Reads joint-axis and speed arguments and builds the coded CameraLinkError forms that the pose
 * and walk commands share.
 */
#include "app/station/source/pose_args.h"

#include <limits>

#include <fmt/format.h>


namespace station {

std::expected<std::uint8_t, CameraLinkError> parse_joint_axis(std::string_view text) {
  if (text.size() == 2 && text[0] == 'j' && text[1] >= '1' && text[1] <= '6') {
    // "j3" gives 2; "J3", "j0", "j7" and "j12" all fail.
    return static_cast<std::uint8_t>(text[1] - '1');
  }
  return std::unexpected(CameraLinkError::coded(
      fmt::format("Unknown joint axis '{}'; expected j1 / j2 / j3 / j4 / j5 / j6", text), "invalid_args"));
}

std::expected<std::uint16_t, CameraLinkError> parse_speed_arg(std::int64_t value) {
  // The range check runs before the cast, so 70000 is rejected instead of wrapping to 4464; 65535
  // passes.
  if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(CameraLinkError::coded(fmt::format("speed = {} is out of u16 range", value), "invalid_args"));
  }
  return static_cast<std::uint16_t>(value);
}

CameraLinkError config_error_reply(const StationConfigError& error) {
  // Keeps the configuration error's text but gives it the station configuration code.
  return CameraLinkError::coded(error.text(), kStationConfigCode);
}

CameraLinkError reply_error_detail(std::string_view code, std::string message, std::string detail) {
  return CameraLinkError::coded(std::move(message), code, std::move(detail));
}

}  // namespace station
