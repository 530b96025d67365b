#include "app/shell/device_ops.h"

#include "app/shell/dispatcher.h"
#include "app/shell/native_state.h"

namespace shell {

std::expected<base::json::Ordered, std::string> DeviceOps::usb_device_info(std::string_view) {
  return std::unexpected(std::string("the USB device-information query is not available in this build"));
}

std::expected<std::string, std::string> DeviceOps::usb_upload(std::string_view, std::string_view, UsbUploadKind kind,
                                                              const ProgressSink&) {
  return std::unexpected(std::string(kind == UsbUploadKind::firmware
                                         ? "the USB firmware upload is not available in this build"
                                         : "the USB calibration upload is not available in this build"));
}

std::expected<DeviceInventory, CommandError> NoDevices::inventory(NativeState& state, bool) {
  if (auto context = require_sdk_context(state); !context) return std::unexpected(context.error());
  return std::unexpected(not_available(ErrorSubsystem::device, "the device inventory"));
}

std::expected<void, std::string> NoDevices::set_capture_transport(std::string_view) {
  return std::unexpected(std::string("the camera SDK is not available in this build"));
}

}  // namespace shell
