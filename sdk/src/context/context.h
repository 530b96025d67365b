// The context and device handles behind the opaque kvz_context and
// kvz_device. A context is an enumeration snapshot; a device handle is a
// deep copy of one record, independent of the context once made.
#pragma once

#include <mutex>
#include <vector>

#include "enumeration/device_record.h"

struct kvz_context {
  // Guards `devices` (and, later, the monitor fields).
  mutable std::mutex mutex;
  std::vector<kvz::DeviceRecord> devices;
};

struct kvz_device {
  kvz::DeviceRecord record;
};

namespace kvz {

// The one process-wide lock that serialises enumeration (context create,
// refresh and the device monitor). Never taken while a context's mutex is
// held.
std::mutex& enumeration_mutex();

}  // namespace kvz
