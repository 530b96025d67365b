/*
 * Builds the replies of the page's device commands from the shell's NativeState. These are the
 * bootstrap object, with capability flags derived from the device inventory; a refresh that
 * enumerates again, stops work on a camera that is no longer present and logs a changed
 * device-change epoch; the epoch as text; and the capture transport answers. Inventory profiles
 * are JSON objects tied to device records by their "deviceSerial" text, and the helpers read those
 * fields so that a malformed profile counts as absent instead of failing the command. Refresh
 * takes the session lifecycle lock before it enumerates, and swaps the last reported epoch with
 * exchange so each advance is logged once.
 */
#include "app/device_management/device_commands.h"

#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "app/shell/device_inventory.h"
#include "app/shell/diagnostics_log.h"
#include "app/shell/recording_entries.h"

namespace devices {
namespace {

using base::json::Ordered;
using shell::CommandError;
using shell::DeviceInventory;
using shell::DeviceRecord;
using shell::DiagnosticEntry;
using shell::DiagnosticSeverity;
using shell::NativeState;

// The profile's text field; none when it is absent or not a text.
const std::string* text_field(const Ordered& profile, const char* key) {
  // A non-object profile or a missing key gives null, and get_ptr also gives null when the value
  // is not a string, so a numeric "deviceSerial" counts as missing too.
  if (!profile.is_object() || !profile.contains(key)) return nullptr;
  return profile.at(key).get_ptr<const std::string*>();
}

// The profile's `key` object (previewSupport, recordSupport) says
// "supported": true.
bool supported(const Ordered& profile, const char* key) {
  // Only a real JSON true counts: "supported": 1, the text "true", or a support value that is not
  // an object all give false.
  if (!profile.is_object() || !profile.contains(key)) return false;
  const Ordered& support = profile.at(key);
  if (!support.is_object() || !support.contains("supported")) return false;
  const Ordered& flag = support.at("supported");
  return flag.is_boolean() && flag.get<bool>();
}

// Some device has previewable profiles for the depth or pseudo-colour primary
// and both infrared eyes.
bool preview_capable(const DeviceInventory& inventory) {
  // Looks through every profile for one with this serial, a "streamId" stored as an unsigned
  // number equal to `stream`, and preview support; a profile of the same id without preview
  // support is skipped rather than disqualifying.
  const auto has_stream = [&](const std::string& serial, std::uint64_t stream) {
    for (const Ordered& profile : inventory.profiles) {
      const std::string* device = text_field(profile, "deviceSerial");
      if (device == nullptr || *device != serial) continue;
      const auto id = profile.find("streamId");
      if (id == profile.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() != stream) continue;
      if (supported(profile, "previewSupport")) return true;
    }
    return false;
  };
  for (const DeviceRecord& device : inventory.devices) {
    // Example: a device whose previewable profiles carry ids 2, 3 and 4 qualifies, but ids 1 and 2
    // alone do not, because both 2 and 3 are required, plus 1 or 4.
    const bool eyes = has_stream(device.serial, 2) && has_stream(device.serial, 3);
    if (eyes && (has_stream(device.serial, 1) || has_stream(device.serial, 4))) return true;
  }
  return false;
}

// Gives true once any profile with record support names the serial of an inventoried device; a
// profile whose serial no device record carries is ignored, and an empty inventory gives false.
bool recording_capable(const DeviceInventory& inventory) {
  for (const Ordered& profile : inventory.profiles) {
    const std::string* device = text_field(profile, "deviceSerial");
    if (device == nullptr || !supported(profile, "recordSupport")) continue;
    for (const DeviceRecord& known : inventory.devices) {
      if (*device == known.serial) return true;
    }
  }
  return false;
}

// Stops what ran on a camera that is gone: the recording first (so its file
// is finalized), then the session; the removal is logged either way.
std::expected<void, CommandError> stop_what_ran_on_gone_camera(NativeState& state,
                                                               const std::set<std::string>& present) {
  // An error from the check returns before anything is stopped; a false answer returns without
  // stopping or logging anything.
  auto gone = state.live_session->session_device_gone(present);
  if (!gone) return std::unexpected(shell::live_session_command_error(gone.error()));
  if (!*gone) return {};
  // If stopping the recording fails, the session is left running and nothing is logged.
  if (auto stopped = state.recording->stop_any_recording(); !stopped) return std::unexpected(stopped.error());
  if (auto stopped = state.live_session->stop_session_if_device_gone(present); !stopped) {
    return std::unexpected(shell::live_session_command_error(stopped.error()));
  }
  // This is reached only after both stops succeeded, so the entry never reports a removal while
  // the recording or session is still running.
  DiagnosticEntry entry = shell::recording_stopped_device_removed_entry();
  entry.action_key = "actions.refresh";
  entry.retryable = true;
  shell::push_diagnostic(state.diagnostics, std::move(entry));
  return {};
}

}  // namespace

// Enumerates with false as the second argument, where refresh passes true. deviceControl is true
// when any device record reports depth-filter control. The empty arrays are set first, so an empty
// inventory still yields [] rather than null.
std::expected<Ordered, CommandError> pelvaron_bootstrap(NativeState& state) {
  auto inventory = state.devices->inventory(state, false);
  if (!inventory) return std::unexpected(inventory.error());
  bool control = false;
  for (const DeviceRecord& device : inventory->devices) control = control || device.depth_filter_control_available;
  Ordered capabilities;
  capabilities["preview"] = preview_capable(*inventory);
  capabilities["recording"] = recording_capable(*inventory);
  capabilities["deviceControl"] = control;
  Ordered out;
  out["fixture"] = false;
  out["runtimeCapabilities"] = std::move(capabilities);
  out["devices"] = shell::devices_json_value(inventory->devices);
  out["profiles"] = Ordered::array();
  for (Ordered& profile : inventory->profiles) out["profiles"].push_back(std::move(profile));
  out["diagnostics"] = Ordered::array();
  for (Ordered& diagnostic : inventory->diagnostics) out["diagnostics"].push_back(std::move(diagnostic));
  return out;
}

std::expected<Ordered, CommandError> refresh_devices(NativeState& state) {
  // A failure to take the lock returns before any enumeration, mapped through the live-session
  // error conversion.
  auto lifecycle = state.live_session->lock_session_lifecycle();
  if (!lifecycle) return std::unexpected(shell::live_session_command_error(lifecycle.error()));
  auto inventory = state.devices->inventory(state, true);
  if (!inventory) return std::unexpected(inventory.error());
  std::set<std::string> present;
  // The set keeps each enumerated serial once; duplicates collapse.
  for (const DeviceRecord& device : inventory->devices) present.insert(device.serial);
  if (auto stopped = stop_what_ran_on_gone_camera(state, present); !stopped) return std::unexpected(stopped.error());
  // Example: last reported 4 and SDK epoch now 6; exchange stores 6 and returns 4, so one entry
  // reads "advanced from 4 to 6", and a later refresh with no change sees 6 == 6 and logs nothing.
  // An earlier failure returns before the exchange, so the change is still reported by the next
  // successful refresh.
  const std::uint64_t now = state.device_change_epoch->load();
  const std::uint64_t before = state.last_reported_epoch.exchange(now);
  if (before != now) {
    DiagnosticEntry entry =
        shell::diagnostic_entry(DiagnosticSeverity::info, "device", "DEVICE_CONNECTION_CHANGED", "logs.deviceChanged",
                         fmt::format("SDK device-change epoch advanced from {} to {}", before, now));
    entry.action_key = "actions.refresh";
    entry.retryable = true;
    shell::push_diagnostic(state.diagnostics, std::move(entry));
  }
  // Only the devices array is returned; this enumeration's profiles are not.
  return shell::devices_json_value(inventory->devices);
}

Ordered device_change_epoch(const NativeState& state) {
  // Sent as a JSON string, not a number: an epoch of 42 becomes "42".
  return Ordered(std::to_string(state.device_change_epoch->load()));
}

Ordered capture_transport_capabilities() {
  // Fixed answer, not read from the SDK or the state.
  Ordered out;
  out["uvc"] = true;
  out["ncm"] = false;
  return out;
}

std::expected<void, std::string> set_capture_transport(NativeState& state, std::string_view transport) {
  // The comparison is exact and case-sensitive, so "UVC" is refused as well.
  if (transport != "uvc") return std::unexpected(std::string("GUI capture supports UVC only"));
  // The transport is the SDK's process-wide setting; the state only says
  // which SDK this build carries.
  return state.devices->set_capture_transport("uvc");
}

}  // namespace devices
