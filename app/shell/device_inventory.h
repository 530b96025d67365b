#pragma once
// The cameras as the page knows them: one DeviceRecord per camera, the
// stream-profile objects with their verdicts and the SDK's diagnostic
// objects. The camera side builds the inventory; the shell's device
// commands compose their replies from it.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace shell {

struct DeviceRecord {
  std::string id;  // "usb:{vendor}:{product}:{serial}", ids as four lower-case hex digits
  std::string serial;
  std::string model;         // the USB product text
  std::string usb_identity;  // "{vendor}:{product}"
  std::string backend;
  std::string control_transport;        // "uvcVendor" or "unavailable"
  std::optional<std::string> firmware;  // never known to the inventory
  bool depth_filter_control_available = false;
};

struct DeviceInventory {
  std::vector<DeviceRecord> devices;             // the SDK's enumeration order
  std::vector<base::json::Ordered> profiles;     // device by device, profile-index order; keys ascending
  std::vector<base::json::Ordered> diagnostics;  // in the order produced; keys ascending
};

// The records as the page reads them: id, serial, model, usbIdentity,
// firmware, state ("available"), backend, controlTransport,
// depthFilterControlAvailable, in this order.
base::json::Ordered devices_json_value(const std::vector<DeviceRecord>& devices);
// The same array, compact.
std::string devices_json(const std::vector<DeviceRecord>& devices);

}  // namespace shell
