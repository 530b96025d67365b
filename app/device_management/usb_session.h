#pragma once
// One camera opened on an SDK context of its own, for the USB query and
// uploads: they must not wait on, nor disturb, the process's shared context.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/sdk/sdk_wrapper.h"

namespace devices {

// Members in this order so the device is released before its context.
struct UsbSession {
  std::unique_ptr<camera_sdk::SdkContext> context;
  camera_sdk::DeviceHandle device;
};

// "failed to open the SDK: {}", "failed to refresh USB devices: {}" or
// "no device with serial number {} found: {}".
std::expected<UsbSession, std::string> open_usb_session(std::string_view serial);

}  // namespace devices
