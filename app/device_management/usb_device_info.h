#pragma once
// The camera's firmware version and calibration time as its board reports
// them over USB, read on an SDK context of the query's own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace devices {

struct UsbDeviceFacts {
  std::optional<std::string> firmware_version;
  std::optional<std::uint64_t> calibration_mtime;  // none for 0 or an unreadable value
};

// The board's "key=value" lines: keys and values trimmed, lines without "="
// skipped. A non-empty firmware_version replaces the one read so far; each
// calibration_mtime line replaces the time, and one that is not a positive
// decimal u64 (optional leading "+") clears it.
UsbDeviceFacts parse_usb_device_info(std::string_view text);

// DeviceInfoReply: {"firmwareVersion": text or null, "calibrationMtime": number or null}.
base::json::Ordered device_info_reply(const UsbDeviceFacts& facts);

// The blocking body of query_device_info: a fresh SDK context, refreshed,
// the camera opened by serial, its information text read and parsed. Both
// handles are released on every path.
std::expected<UsbDeviceFacts, std::string> read_usb_device_info(std::string_view serial);

}  // namespace devices
