#include "app/device_management/usb_device_info.h"

#include <fmt/format.h>

#include "app/device_management/usb_session.h"

namespace devices {

std::expected<UsbDeviceFacts, std::string> read_usb_device_info(std::string_view serial) {
  auto session = open_usb_session(serial);
  if (!session) return std::unexpected(std::move(session.error()));
  // The SDK wrapper hands the text over as valid UTF-8, so every value cut
  // from it at ASCII bytes is valid too.
  auto text = camera_sdk::sdk_device_info_text(session->device.get());
  if (!text) return std::unexpected(fmt::format("failed to read device info: {}", text.error()));
  return parse_usb_device_info(*text);
}

}  // namespace devices
