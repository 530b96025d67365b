#pragma once
// The argument readers and error forms the pose and walk commands share.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/station/config/station_config_error.h"
#include "app/station/source/camera_link.h"

namespace station {

// "j1".."j6" (lower case, two characters) as 0..5.
std::expected<std::uint8_t, CameraLinkError> parse_joint_axis(std::string_view text);

// A speed given as an integer, as unsigned 16-bit. The zero and 1..=3400
// rules belong to the configuration and to the arm.
std::expected<std::uint16_t, CameraLinkError> parse_speed_arg(std::int64_t value);

// The station_config error with the configuration error's own text.
CameraLinkError config_error_reply(const StationConfigError& error);

// A coded error carrying a detail.
CameraLinkError reply_error_detail(std::string_view code, std::string message, std::string detail);

}  // namespace station
