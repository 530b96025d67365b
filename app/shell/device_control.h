#pragma once
// The camera's exposure and on-device depth filter as exchanged with the
// page: the two settings records, their readers and writers, and the checks
// every write passes before anything reaches the camera. Nothing here talks
// to the SDK; the camera side (DeviceOps) does the reading and writing.

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/shell/command_error.h"
#include "base/json.h"

namespace shell {

struct ExposureSettingsDto {
  bool ae_enabled = false;
  std::uint8_t ae_setpoint = 0;
  std::uint32_t shutter_us = 0;
  std::uint16_t again_x100 = 0;
  std::uint16_t dgain_x100 = 0;
  std::uint16_t ispgain_x100 = 0;
  bool clamped = false;  // read on input, never looked at
  friend bool operator==(const ExposureSettingsDto&, const ExposureSettingsDto&) = default;
};

struct DeviceDepthFilterSettingsDto {
  float confidence_threshold = 0;
  float minimum_depth_mm = 0;
  float maximum_depth_mm = 0;
  std::uint16_t spatial_filter_delta_q4 = 0;
};

// The readers: every key but clamped required, unknown keys ignored,
// integers strictly within their type; numbers round to the nearest float,
// and one beyond the float range becomes infinite.
std::expected<ExposureSettingsDto, base::json::Error> read_exposure_settings(const base::json::Value& value);
std::expected<DeviceDepthFilterSettingsDto, base::json::Error> read_depth_filter_settings(
    const base::json::Value& value);

// The nearest float to a JSON number, ±infinity past the largest float.
float json_number_to_float(double value);

// The writers, keys in the record's order; floats in their shortest text
// that reads back to the same float, a non-finite one as null.
base::json::Ordered exposure_settings_json(const ExposureSettingsDto& settings);
base::json::Ordered depth_filter_settings_json(const DeviceDepthFilterSettingsDto& settings);

// A camera's exposure brought into the ranges the page accepts; clamped
// tells whether anything moved.
ExposureSettingsDto clamp_exposure_settings(const ExposureSettingsDto& exposure);

// CONTROL_INVALID_SETTINGS when the request breaks the application's ranges.
std::expected<void, CommandError> validate_exposure_settings(const ExposureSettingsDto& settings);
std::expected<void, CommandError> validate_depth_filter_config(const DeviceDepthFilterSettingsDto& settings);

// The message keys of the two groups.
inline constexpr StaticText kExposureApplyFailed = "errors.exposureApplyFailed";
inline constexpr StaticText kExposureReadFailed = "errors.exposureReadFailed";
inline constexpr StaticText kControlApplyFailed = "errors.controlApplyFailed";
inline constexpr StaticText kControlReadFailed = "errors.controlReadFailed";
inline constexpr StaticText kControlUnavailable = "errors.controlUnavailable";

}  // namespace shell
