/*
 * Gives the device-side operations answers for when the camera SDK is not available: every one
 * fails. The control calls first take the SDK context, so a missing context is reported ahead of
 * "not available", and writes are validated before that.
 */
#include "app/shell/device_ops.h"

#include "app/shell/dispatcher.h"
#include "app/shell/native_state.h"

namespace shell {
namespace {

// If there is no SDK context, that error is returned instead of the control-unavailable one.
CommandError control_unavailable_here(NativeState& state) {
  if (auto context = require_sdk_context(state); !context) return context.error();
  return not_available(ErrorSubsystem::control, "device control");
}

}  // namespace

std::expected<ExposureSettingsDto, CommandError> DeviceOps::read_exposure(NativeState& state, std::string_view) {
  return std::unexpected(control_unavailable_here(state));
}

std::expected<ExposureSettingsDto, CommandError> DeviceOps::apply_exposure(NativeState& state, std::string_view,
                                                                           const ExposureSettingsDto& settings) {
  // Validation comes first, so an out-of-range request still gets CONTROL_INVALID_SETTINGS rather
  // than the availability error.
  if (auto valid = validate_exposure_settings(settings); !valid) return std::unexpected(valid.error());
  return std::unexpected(control_unavailable_here(state));
}

std::expected<DeviceDepthFilterSettingsDto, CommandError> DeviceOps::read_depth_filters(NativeState& state,
                                                                                        std::string_view) {
  return std::unexpected(control_unavailable_here(state));
}

std::expected<DeviceDepthFilterSettingsDto, CommandError> DeviceOps::apply_depth_filters(
    NativeState& state, std::string_view, const DeviceDepthFilterSettingsDto& settings) {
  if (auto valid = validate_depth_filter_config(settings); !valid) return std::unexpected(valid.error());
  return std::unexpected(control_unavailable_here(state));
}

std::expected<base::json::Ordered, std::string> DeviceOps::usb_device_info(std::string_view) {
  return std::unexpected(std::string("the USB device-information query is not available in this build"));
}

std::expected<std::string, std::string> DeviceOps::usb_upload(std::string_view, std::string_view, UsbUploadKind kind,
                                                              const ProgressSink&) {
  // The upload kind only chooses which text comes back.
  return std::unexpected(std::string(kind == UsbUploadKind::firmware
                                         ? "the USB firmware upload is not available in this build"
                                         : "the USB calibration upload is not available in this build"));
}

// The refresh flag has no effect here; the answer is the SDK-context error or "not available".
std::expected<DeviceInventory, CommandError> NoDevices::inventory(NativeState& state, bool) {
  if (auto context = require_sdk_context(state); !context) return std::unexpected(context.error());
  return std::unexpected(not_available(ErrorSubsystem::device, "the device inventory"));
}

std::expected<void, std::string> NoDevices::set_capture_transport(std::string_view) {
  return std::unexpected(std::string("the camera SDK is not available in this build"));
}

}  // namespace shell
