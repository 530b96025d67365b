/*
 * Reads and writes a camera's exposure and depth-filter settings through the camera SDK for the
 * page's control commands. Each public command first checks its input, where it has one, and then
 * goes through with_device, which takes the SDK-state lock, checks for an SDK context and opens
 * the camera by serial before running its steps on the raw device. Each write is followed by a
 * read-back that must match the request, so a reply reports what the device now holds. Readings
 * are clamped or checked by the shell's rules before they are returned. The converters move fields
 * between the shell's DTOs and SDK records made by sdk_record.
 */
#include "app/device_management/device_control.h"

#include <cmath>
#include <limits>

#include "app/device_management/inventory.h"
#include "app/sdk/sdk_calls.h"
#include "app/sdk/sdk_wrapper.h"

namespace devices {
namespace {

using camera_sdk::sdk_calls;
using camera_sdk::sdk_record;
using camera_sdk::sdk_status_to_error;
using shell::CommandError;
using shell::DeviceDepthFilterSettingsDto;
using shell::ExposureSettingsDto;

// Device access shared by the four commands: the SDK-state lock, the
// context, the camera by serial; `steps` runs on the open camera, which is
// released (and the lock freed) on every path by the handles' destructors.
template <class T, class Steps>
std::expected<T, CommandError> with_device(shell::NativeState& state, std::string_view serial, Steps steps) {
  auto sdk = state.sdk.lock();
  // A lock failure carries the apply-failure text even for the two read commands.
  if (!sdk) return std::unexpected(shell::control_state_lock_error(shell::kControlApplyFailed, sdk.error()));
  // Without a context no camera can be opened; the stored sdk_error is the message, or a generic
  // text when none was recorded.
  if (!(*sdk)->context) {
    return std::unexpected(shell::control_command_error("CONTROL_UNAVAILABLE", shell::kControlUnavailable,
                                                        (*sdk)->sdk_error.value_or("camera SDK is unavailable")));
  }
  // Any failure to open is reported as CONTROL_UNAVAILABLE with the open's own message.
  auto device = camera_sdk::sdk_open_device_by_serial(camera_context((*sdk)->context).handle(), serial);
  if (!device) {
    return std::unexpected(
        shell::control_command_error("CONTROL_UNAVAILABLE", shell::kControlUnavailable, device.error()));
  }
  // Steps get the raw pointer and must not keep it past their return, since the device handle is
  // released when this function leaves.
  return steps(device->get());
}

// Copies the four SDK fields into the DTO; the error text passes through unchanged for the caller
// to wrap with its own code.
std::expected<DeviceDepthFilterSettingsDto, std::string> read_depth_filter(kvz_device* device) {
  auto reading = read_device_depth_filter_config(device);
  if (!reading) return std::unexpected(reading.error());
  return DeviceDepthFilterSettingsDto{.confidence_threshold = reading->confidence_threshold,
                                      .minimum_depth_mm = reading->minimum_depth_mm,
                                      .maximum_depth_mm = reading->maximum_depth_mm,
                                      .spatial_filter_delta_q4 = reading->spatial_filter_delta_q4};
}

// The answer is the reading itself, once it passed the application's check.
std::expected<DeviceDepthFilterSettingsDto, CommandError> checked_reading(const DeviceDepthFilterSettingsDto& reading) {
  // The built SDK record is thrown away because only the check matters: a device reading outside
  // the application's limits becomes the validation's error instead of a reply.
  if (auto config = depth_filter_config_from_dto(reading); !config) return std::unexpected(config.error());
  return reading;
}

// Exact equality of every field, ae_setpoint included even with automatic exposure off; the
// clamped flag is not compared.
bool same_exposure(const ExposureSettingsDto& a, const ExposureSettingsDto& b) {
  return a.ae_enabled == b.ae_enabled && a.ae_setpoint == b.ae_setpoint && a.shutter_us == b.shutter_us &&
         a.again_x100 == b.again_x100 && a.dgain_x100 == b.dgain_x100 && a.ispgain_x100 == b.ispgain_x100;
}

// Example: asked 0.5f and read 0.50000006f differ by about 6e-8, within float epsilon of about
// 1.19e-7, so they match; the depth limits and spatial delta must be equal exactly.
bool same_depth_filter(const DeviceDepthFilterSettingsDto& asked, const DeviceDepthFilterSettingsDto& read) {
  // The firmware keeps the confidence in its own precision; one float
  // epsilon of difference is the same threshold.
  return std::fabs(asked.confidence_threshold - read.confidence_threshold) <= std::numeric_limits<float>::epsilon() &&
         asked.minimum_depth_mm == read.minimum_depth_mm && asked.maximum_depth_mm == read.maximum_depth_mm &&
         asked.spatial_filter_delta_q4 == read.spatial_filter_delta_q4;
}

}  // namespace

std::expected<ExposureSettingsDto, std::string> read_device_exposure_config(kvz_device* device) {
  auto config = sdk_record<kvz_exposure_config>();
  if (auto ok = sdk_status_to_error(sdk_calls().device_get_exposure_config(device, &config)); !ok) {
    return std::unexpected(ok.error());
  }
  // Reserved fields must be zero, ae_enabled only 0 or 1, and shutter and analog gain nonzero;
  // digital and ISP gains are not checked, so zero there passes. Example: ae_enabled 2 is refused.
  if (config.reserved0 != 0 || config.reserved1 != 0 || config.ae_enabled > 1 || config.shutter_us == 0 ||
      config.again_x100 == 0) {
    return std::unexpected(std::string("SDK returned an invalid exposure configuration"));
  }
  // clamped starts false; the public commands pass this result through clamp_exposure_settings
  // before replying.
  return ExposureSettingsDto{.ae_enabled = config.ae_enabled == 1,
                             .ae_setpoint = config.ae_setpoint,
                             .shutter_us = config.shutter_us,
                             .again_x100 = config.again_x100,
                             .dgain_x100 = config.dgain_x100,
                             .ispgain_x100 = config.ispgain_x100,
                             .clamped = false};
}

std::expected<kvz_depth_filter_config, CommandError> depth_filter_config_from_dto(
    const DeviceDepthFilterSettingsDto& settings) {
  // Validation comes before any field is copied, so an out-of-range request returns the
  // validation's CommandError and no record is built.
  if (auto valid = shell::validate_depth_filter_config(settings); !valid) return std::unexpected(valid.error());
  auto config = sdk_record<kvz_depth_filter_config>();
  config.confidence_threshold = settings.confidence_threshold;
  config.minimum_depth_mm = settings.minimum_depth_mm;
  config.maximum_depth_mm = settings.maximum_depth_mm;
  config.spatial_filter_delta_q4 = settings.spatial_filter_delta_q4;
  return config;
}

// Performs no validation; apply_device_exposure validates before calling it.
kvz_exposure_config exposure_config_from_dto(const ExposureSettingsDto& settings) {
  auto config = sdk_record<kvz_exposure_config>();
  config.ae_enabled = settings.ae_enabled ? 1 : 0;
  config.ae_setpoint = settings.ae_setpoint;  // sent also with automatic exposure off
  config.shutter_us = settings.shutter_us;
  config.again_x100 = settings.again_x100;
  config.dgain_x100 = settings.dgain_x100;
  config.ispgain_x100 = settings.ispgain_x100;
  return config;
}

std::expected<ExposureSettingsDto, CommandError> read_device_exposure(shell::NativeState& state,
                                                                      std::string_view serial) {
  // The reading is clamped before it is returned, whereas a depth-filter reading that fails
  // validation is refused.
  return with_device<ExposureSettingsDto>(
      state, serial, [](kvz_device* device) -> std::expected<ExposureSettingsDto, CommandError> {
        auto exposure = read_device_exposure_config(device);
        if (!exposure) {
          return std::unexpected(
              shell::control_command_error("CONTROL_READ_FAILED", shell::kExposureReadFailed, exposure.error()));
        }
        return shell::clamp_exposure_settings(*exposure);
      });
}

std::expected<ExposureSettingsDto, CommandError> apply_device_exposure(shell::NativeState& state,
                                                                       std::string_view serial,
                                                                       const ExposureSettingsDto& settings) {
  // An invalid request fails here, before the SDK lock is taken or the camera opened.
  if (auto valid = shell::validate_exposure_settings(settings); !valid) return std::unexpected(valid.error());
  return with_device<ExposureSettingsDto>(
      state, serial, [&settings](kvz_device* device) -> std::expected<ExposureSettingsDto, CommandError> {
        const auto failed = [](std::string_view text) {
          return std::unexpected(
              shell::control_command_error("CONTROL_APPLY_FAILED", shell::kExposureApplyFailed, text));
        };
        const kvz_exposure_config config = exposure_config_from_dto(settings);
        // A success status alone is not trusted: the config is read again, and a read-back that
        // fails or breaks read_device_exposure_config's sanity checks counts as an apply failure.
        if (auto ok = sdk_status_to_error(sdk_calls().device_set_exposure_config(device, &config)); !ok) {
          return failed(ok.error());
        }
        auto read_back = read_device_exposure_config(device);
        if (!read_back) return failed(read_back.error());
        // Compares against the request as given, before any clamping, so a device that adjusted
        // any value yields CONTROL_APPLY_MISMATCH instead of a reply.
        if (!same_exposure(settings, *read_back)) {
          return std::unexpected(
              shell::control_command_error("CONTROL_APPLY_MISMATCH", shell::kExposureApplyFailed,
                                           "device exposure readback does not match the requested configuration"));
        }
        // The reply is the clamped read-back, not the request.
        return shell::clamp_exposure_settings(*read_back);
      });
}

std::expected<DeviceDepthFilterSettingsDto, CommandError> get_device_depth_filters(shell::NativeState& state,
                                                                                   std::string_view serial) {
  return with_device<DeviceDepthFilterSettingsDto>(
      state, serial, [](kvz_device* device) -> std::expected<DeviceDepthFilterSettingsDto, CommandError> {
        // A failed read is CONTROL_READ_FAILED; a reading that fails validation returns the
        // validation's own error.
        auto reading = read_depth_filter(device);
        if (!reading) {
          return std::unexpected(
              shell::control_command_error("CONTROL_READ_FAILED", shell::kControlReadFailed, reading.error()));
        }
        return checked_reading(*reading);
      });
}

std::expected<DeviceDepthFilterSettingsDto, CommandError> apply_device_depth_filters(
    shell::NativeState& state, std::string_view serial, const DeviceDepthFilterSettingsDto& settings) {
  // The record is built and validated outside with_device, so a bad request fails without taking
  // the lock; the lambda captures it by reference and passes it as &*config.
  auto config = depth_filter_config_from_dto(settings);
  if (!config) return std::unexpected(config.error());
  return with_device<DeviceDepthFilterSettingsDto>(
      state, serial,
      [&settings, &config](kvz_device* device) -> std::expected<DeviceDepthFilterSettingsDto, CommandError> {
        const auto failed = [](std::string_view text) {
          return std::unexpected(
              shell::control_command_error("CONTROL_APPLY_FAILED", shell::kControlApplyFailed, text));
        };
        if (auto ok = sdk_status_to_error(sdk_calls().device_set_depth_filter_config(device, &*config)); !ok) {
          return failed(ok.error());
        }
        auto read_back = read_depth_filter(device);
        if (!read_back) return failed(read_back.error());
        // Compares the request DTO, not the SDK record, using same_depth_filter's tolerance on the
        // confidence.
        if (!same_depth_filter(settings, *read_back)) {
          return std::unexpected(
              shell::control_command_error("CONTROL_APPLY_MISMATCH", shell::kControlApplyFailed,
                                           "device depth-filter readback does not match the requested configuration"));
        }
        // Even a matching read-back is validated again before it becomes the reply.
        return checked_reading(*read_back);
      });
}

}  // namespace devices
