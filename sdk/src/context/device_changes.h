// What the device monitor reports between two enumerations: the cameras
// that went away and the ones that appeared or changed.
#pragma once

#include <vector>

#include "enumeration/device_record.h"

namespace kvz {

// Two records describe the same camera in the same state: serial, USB
// device, the device-level control transport and, in order, each profile's
// kind, format, size, node and USB device. Rates, strides, driver texts and
// per-profile probe results are left out, so a camera that merely answers
// its probe differently from one pass to the next is not reported again,
// while one whose vendor control came up (or went away) is.
bool same_device(const DeviceRecord& a, const DeviceRecord& b);

struct DeviceChanges {
  std::vector<kvz_device_info> removed;  // in the old list's order
  std::vector<kvz_device_info> added;    // in the new list's order
  bool empty() const { return removed.empty() && added.empty(); }
};

// A camera whose record changed appears in both arrays.
DeviceChanges diff_devices(const std::vector<DeviceRecord>& before, const std::vector<DeviceRecord>& after);

}  // namespace kvz
