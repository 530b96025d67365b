#pragma once
// The device side of NativeState on the camera SDK: the inventory and the
// capture transport.

#include "app/shell/device_ops.h"

namespace devices {

class SdkDevices final : public shell::DeviceOps {
 public:
  std::expected<shell::DeviceInventory, shell::CommandError> inventory(shell::NativeState& state,
                                                                       bool refresh) override;
  std::expected<void, std::string> set_capture_transport(std::string_view name) override;
};

}  // namespace devices
