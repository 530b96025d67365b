#pragma once
// What the camera's board says of itself over USB ("key=value" lines), read
// into the firmware version and calibration time. Pure text handling, so it
// links without the SDK.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace devices {

struct UsbDeviceFacts {
  std::optional<std::string> firmware_version;
  std::optional<std::uint64_t> calibration_mtime;  // none for 0 or an unreadable value
};

// The text without ASCII white space at either end; device texts and the
// page's serial are trimmed the same way.
std::string_view trimmed(std::string_view text);

// The board's "key=value" lines: keys and values trimmed, lines without "="
// skipped. A non-empty firmware_version replaces the one read so far; each
// calibration_mtime line replaces the time, and one that is not a positive
// decimal u64 (optional leading "+") clears it.
UsbDeviceFacts parse_usb_device_info(std::string_view text);

// DeviceInfoReply: {"firmwareVersion": text or null, "calibrationMtime": number or null}.
base::json::Ordered device_info_reply(const UsbDeviceFacts& facts);

}  // namespace devices
