#pragma once
// Exposure and on-device depth-filter control on the camera SDK: the four
// device-control commands' device side, and the conversions between the
// page's settings records and the SDK's configurations.

#include <expected>
#include <string>
#include <string_view>

#include <kvz/kvz.h>

#include "app/shell/device_control.h"
#include "app/shell/native_state.h"

namespace devices {

// The camera's exposure, accepted only with both reserved words 0, ae 0 or 1
// and non-zero shutter and analogue gain; otherwise (or on an SDK failure)
// the text.
std::expected<shell::ExposureSettingsDto, std::string> read_device_exposure_config(kvz_device* device);

// The SDK configuration of validated settings; CONTROL_INVALID_SETTINGS otherwise.
std::expected<kvz_depth_filter_config, shell::CommandError> depth_filter_config_from_dto(
    const shell::DeviceDepthFilterSettingsDto& settings);
kvz_exposure_config exposure_config_from_dto(const shell::ExposureSettingsDto& settings);

// The commands; each holds the SDK-state lock from opening the camera to
// releasing it.
std::expected<shell::ExposureSettingsDto, shell::CommandError> read_device_exposure(shell::NativeState& state,
                                                                                    std::string_view serial);
std::expected<shell::ExposureSettingsDto, shell::CommandError> apply_device_exposure(
    shell::NativeState& state, std::string_view serial, const shell::ExposureSettingsDto& settings);
std::expected<shell::DeviceDepthFilterSettingsDto, shell::CommandError> get_device_depth_filters(
    shell::NativeState& state, std::string_view serial);
std::expected<shell::DeviceDepthFilterSettingsDto, shell::CommandError> apply_device_depth_filters(
    shell::NativeState& state, std::string_view serial, const shell::DeviceDepthFilterSettingsDto& settings);

}  // namespace devices
