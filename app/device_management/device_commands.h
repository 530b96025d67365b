#pragma once
// The bodies of the device commands the page calls (get_pelvaron_bootstrap,
// refresh_devices, get_device_change_epoch, capture_transport_capabilities,
// set_capture_transport), over the shell's NativeState and its device,
// live-session and recording sides. The USB bodies behind bootstrap and
// refresh block, so the dispatcher runs those two on the blocking pool.

#include <expected>
#include <string>
#include <string_view>

#include "app/shell/command_error.h"
#include "app/shell/native_state.h"
#include "base/json.h"

namespace devices {

// The page's bootstrap object: runtime capabilities, devices, profiles and
// the inventory's diagnostics.
std::expected<base::json::Ordered, shell::CommandError> pelvaron_bootstrap(shell::NativeState& state);

// Enumerates again under the session lifecycle lock; a recording and a
// session whose camera is gone are stopped (the recording first, so its file
// is finalized) and the removal logged; an advanced device-change epoch is
// logged once. The devices array.
std::expected<base::json::Ordered, shell::CommandError> refresh_devices(shell::NativeState& state);

// The device-change epoch as a decimal text.
base::json::Ordered device_change_epoch(const shell::NativeState& state);

// What the GUI can capture over: UVC only.
base::json::Ordered capture_transport_capabilities();

// "uvc" goes to the SDK; anything else is refused with the page's text.
std::expected<void, std::string> set_capture_transport(shell::NativeState& state, std::string_view transport);

}  // namespace devices
