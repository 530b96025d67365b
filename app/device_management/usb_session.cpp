/*
 * Opens a camera by serial on a newly created SDK context. It creates the context, refreshes its
 * device list, then opens the device whose serial matches, and returns each failure with its own
 * prefix.
 */
#include "app/device_management/usb_session.h"

#include <fmt/format.h>

#include "app/sdk/sdk_calls.h"

namespace devices {

std::expected<UsbSession, std::string> open_usb_session(std::string_view serial) {
  UsbSession session;
  auto context = camera_sdk::sdk_context_create();
  if (!context) return std::unexpected(fmt::format("failed to open the SDK: {}", context.error()));
  session.context = std::move(*context);
  // The refresh goes through the sdk_calls() table, so a replaced table can make it fail.
  if (auto ok = camera_sdk::sdk_status_to_error(camera_sdk::sdk_calls().context_refresh(session.context->handle()));
      !ok) {
    return std::unexpected(fmt::format("failed to refresh USB devices: {}", ok.error()));
  }
  auto device = camera_sdk::sdk_open_device_by_serial(session.context->handle(), serial);
  if (!device) return std::unexpected(fmt::format("no device with serial number {} found: {}", serial, device.error()));
  session.device = std::move(*device);
  return session;
}

}  // namespace devices
