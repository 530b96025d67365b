#pragma once
// What the shell needs of the camera's device side: the inventory, the
// capture transport, device control and the USB query and uploads. The
// camera's device side (app/device_management) implements it and owns every
// body behind it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/shell/command_error.h"
#include "app/shell/device_control.h"
#include "app/shell/device_inventory.h"
#include "app/shell/invocation.h"
#include "base/json.h"

namespace shell {

struct NativeState;

// What a USB upload carries: selects the board's file kind and the texts.
enum class UsbUploadKind : std::uint8_t { firmware, calibration };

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
  // and read back after. Block on USB, so never on the main thread.
  virtual std::expected<ExposureSettingsDto, CommandError> read_exposure(NativeState& state,
                                                                         std::string_view serial) = 0;
  virtual std::expected<ExposureSettingsDto, CommandError> apply_exposure(NativeState& state, std::string_view serial,
                                                                          const ExposureSettingsDto& settings) = 0;
  virtual std::expected<DeviceDepthFilterSettingsDto, CommandError> read_depth_filters(NativeState& state,
                                                                                       std::string_view serial) = 0;
  virtual std::expected<DeviceDepthFilterSettingsDto, CommandError> apply_depth_filters(
      NativeState& state, std::string_view serial, const DeviceDepthFilterSettingsDto& settings) = 0;

  // The USB information query and uploads. Each call makes and releases an
  // SDK context of its own, so it touches nothing of NativeState and may run
  // beside the live session. Blocking (an upload takes seconds); failures are
  // the page's plain texts.
  // The device's DeviceInfoReply object.
  virtual std::expected<base::json::Ordered, std::string> usb_device_info(std::string_view serial) = 0;
  // The board's closing words, or the success sentence; progress goes to `progress`.
  virtual std::expected<std::string, std::string> usb_upload(std::string_view serial, std::string_view path,
                                                             UsbUploadKind kind, const ProgressSink& progress) = 0;
};

}  // namespace shell
