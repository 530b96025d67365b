#pragma once
// What the shell needs of the camera's device side: the inventory and the
// capture transport now, device control and USB later. The camera side
// implements it; a build without the camera SDK answers through NoDevices.

#include <expected>
#include <string>
#include <string_view>

#include "app/shell/command_error.h"
#include "app/shell/device_control.h"
#include "app/shell/device_inventory.h"

namespace shell {

struct NativeState;

class DeviceOps {
 public:
  virtual ~DeviceOps() = default;
  // The inventory of the process's SDK context, taken under the SDK-state
  // lock; `refresh` has the SDK enumerate again first. Blocks on USB for
  // every camera, so never on the main thread. Callable from any thread.
  virtual std::expected<DeviceInventory, CommandError> inventory(NativeState& state, bool refresh) = 0;
  // Hands a transport name to the SDK; the SDK's error text on failure.
  virtual std::expected<void, std::string> set_capture_transport(std::string_view name) = 0;
  // Device control: each opens the camera afresh under the SDK-state lock
  // and answers what the camera reports. A write is checked before any lock
  // and read back after. Block on USB, so never on the main thread. A build
  // without the camera answers as NoDevices does.
  virtual std::expected<ExposureSettingsDto, CommandError> read_exposure(NativeState& state, std::string_view serial);
  virtual std::expected<ExposureSettingsDto, CommandError> apply_exposure(NativeState& state, std::string_view serial,
                                                                          const ExposureSettingsDto& settings);
  virtual std::expected<DeviceDepthFilterSettingsDto, CommandError> read_depth_filters(NativeState& state,
                                                                                       std::string_view serial);
  virtual std::expected<DeviceDepthFilterSettingsDto, CommandError> apply_depth_filters(
      NativeState& state, std::string_view serial, const DeviceDepthFilterSettingsDto& settings);
};

// A build without the camera SDK: the SDK state's own errors first (a
// poisoned lock, no context), then NOT_AVAILABLE_IN_THIS_BUILD.
class NoDevices final : public DeviceOps {
 public:
  std::expected<DeviceInventory, CommandError> inventory(NativeState& state, bool refresh) override;
  std::expected<void, std::string> set_capture_transport(std::string_view name) override;
};

}  // namespace shell
