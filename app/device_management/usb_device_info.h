#pragma once
// The camera's firmware version and calibration time as its board reports
// them over USB, read on an SDK context of the query's own.

#include <expected>
#include <string>
#include <string_view>

#include "app/device_management/usb_device_facts.h"

namespace devices {

// The blocking body of query_device_info: a fresh SDK context, refreshed,
// the camera opened by serial, its information text read and parsed. Both
// handles are released on every path.
std::expected<UsbDeviceFacts, std::string> read_usb_device_info(std::string_view serial);

}  // namespace devices
