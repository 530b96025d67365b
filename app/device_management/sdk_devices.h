/*
 * Declares SdkDevices, the concrete DeviceOps whose overrides all delegate to the camera-SDK code
 * in the devices namespace.
 */
#pragma once
// The device side of NativeState on the camera SDK: the inventory and the
// capture transport, device control, and the USB query and uploads.

#include "app/shell/device_ops.h"

namespace devices {

// Holds no data members. The inventory and control methods get everything from the NativeState
// passed in, while the transport, USB query and upload methods take only their arguments.
class SdkDevices final : public shell::DeviceOps {
 public:
  std::expected<shell::DeviceInventory, shell::CommandError> inventory(shell::NativeState& state,
                                                                       bool refresh) override;
  // This method and the two USB methods report failure as plain text, not as a CommandError.
  std::expected<void, std::string> set_capture_transport(std::string_view name) override;
  std::expected<shell::ExposureSettingsDto, shell::CommandError> read_exposure(shell::NativeState& state,
                                                                              std::string_view serial) override;
  std::expected<shell::ExposureSettingsDto, shell::CommandError> apply_exposure(
      shell::NativeState& state, std::string_view serial, const shell::ExposureSettingsDto& settings) override;
  std::expected<shell::DeviceDepthFilterSettingsDto, shell::CommandError> read_depth_filters(
      shell::NativeState& state, std::string_view serial) override;
  std::expected<shell::DeviceDepthFilterSettingsDto, shell::CommandError> apply_depth_filters(
      shell::NativeState& state, std::string_view serial, const shell::DeviceDepthFilterSettingsDto& settings) override;
  std::expected<base::json::Ordered, std::string> usb_device_info(std::string_view serial) override;
  std::expected<std::string, std::string> usb_upload(std::string_view serial, std::string_view path,
                                                     shell::UsbUploadKind kind,
                                                     const shell::ProgressSink& progress) override;
};

}  // namespace devices
