/*
 * Implements shell::DeviceOps on the camera SDK by forwarding each override to the free function
 * in this namespace that does the work. The overrides add no state of their own. Only the USB
 * query and the upload do more than pass their arguments through.
 */
#include "app/device_management/sdk_devices.h"

#include "app/device_management/device_control.h"
#include "app/device_management/inventory.h"
#include "app/device_management/usb_device_info.h"
#include "app/device_management/usb_upload.h"
#include "app/sdk/sdk_wrapper.h"

namespace devices {

std::expected<shell::DeviceInventory, shell::CommandError> SdkDevices::inventory(shell::NativeState& state,
                                                                                 bool refresh) {
  return enumerate_devices(state, refresh);
}

// The name goes to the SDK wrapper unchecked; any refusal comes back from there as text.
std::expected<void, std::string> SdkDevices::set_capture_transport(std::string_view name) {
  return camera_sdk::set_capture_transport_sdk(name);
}

// Like the other three device-control overrides, this one hands on the NativeState so the free
// function can take the SDK-state lock itself.
std::expected<shell::ExposureSettingsDto, shell::CommandError> SdkDevices::read_exposure(shell::NativeState& state,
                                                                                        std::string_view serial) {
  return read_device_exposure(state, serial);
}

std::expected<shell::ExposureSettingsDto, shell::CommandError> SdkDevices::apply_exposure(
    shell::NativeState& state, std::string_view serial, const shell::ExposureSettingsDto& settings) {
  return apply_device_exposure(state, serial, settings);
}

std::expected<shell::DeviceDepthFilterSettingsDto, shell::CommandError> SdkDevices::read_depth_filters(
    shell::NativeState& state, std::string_view serial) {
  return get_device_depth_filters(state, serial);
}

std::expected<shell::DeviceDepthFilterSettingsDto, shell::CommandError> SdkDevices::apply_depth_filters(
    shell::NativeState& state, std::string_view serial, const shell::DeviceDepthFilterSettingsDto& settings) {
  return apply_device_depth_filters(state, serial, settings);
}

// The USB facts become the reply object through device_info_reply. A failure's text is moved out
// unchanged.
std::expected<base::json::Ordered, std::string> SdkDevices::usb_device_info(std::string_view serial) {
  auto facts = read_usb_device_info(serial);
  if (!facts) return std::unexpected(std::move(facts.error()));
  return device_info_reply(*facts);
}

// usb_upload_package takes the path as a std::string, so the view is copied here; serial, kind and
// progress sink are passed as given.
std::expected<std::string, std::string> SdkDevices::usb_upload(std::string_view serial, std::string_view path,
                                                               shell::UsbUploadKind kind,
                                                               const shell::ProgressSink& progress) {
  return usb_upload_package(serial, std::string(path), kind, progress);
}

}  // namespace devices
