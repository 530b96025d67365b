// Enumeration: scan, group the scan records into cameras, order their
// profiles, probe each camera's calibration over vendor control.
#pragma once

#include <vector>

#include "enumeration/device_record.h"

namespace kvz {

// Replaces `devices` with the cameras attached now, in serial order. Probe
// failures are kept on the Depth16 profiles; only allocation failures and a
// failure to lock a vendor-control session escape (as exceptions).
void enumerate_devices(std::vector<DeviceRecord>& devices);

// Probes one device's calibration and records the outcome on its profiles.
void probe_device(DeviceRecord& device);

// The probed intrinsics of a profile, or its stored failure.
kvz_status get_probed_intrinsics(const ProfileRecord& profile, kvz_intrinsics& out);

}  // namespace kvz
