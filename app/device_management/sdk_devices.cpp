#include "app/device_management/sdk_devices.h"

#include "app/device_management/inventory.h"
#include "app/sdk/sdk_wrapper.h"

namespace devices {

std::expected<shell::DeviceInventory, shell::CommandError> SdkDevices::inventory(shell::NativeState& state,
                                                                                 bool refresh) {
  return enumerate_devices(state, refresh);
}

std::expected<void, std::string> SdkDevices::set_capture_transport(std::string_view name) {
  return camera_sdk::set_capture_transport_sdk(name);
}

}  // namespace devices
