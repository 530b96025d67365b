// The context and device handles behind the opaque kvz_context and
// kvz_device. A context is an enumeration snapshot; a device handle is a
// deep copy of one record, independent of the context once made.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "enumeration/device_record.h"

namespace kvz {

// The hot-plug watcher of one context. Every field is guarded by the
// context's mutex.
struct DeviceMonitorState {
  // Wakes a monitor thread out of its interval early (stop, replacement),
  // and wakes kvz_context_destroy when the last monitor thread has left.
  std::condition_variable wake;
  std::thread thread;
  bool stop = false;
  // Set by kvz_context_destroy before it stops the monitor: a callback that
  // tries to start a new monitor meanwhile is refused, so destroy's join and
  // wait end.
  bool closing = false;
  // Moves on at every stop, so a thread can tell it has been superseded even
  // after the stop flag was cleared again.
  std::uint64_t generation = 0;
  std::uint32_t interval_ms = 0;
  kvz_device_changed_callback callback = nullptr;
  void* user = nullptr;
  // Monitor threads that may still touch the context, detached ones
  // included (a callback that stopped its own monitor detaches it).
  unsigned live_threads = 0;
};

}  // namespace kvz

struct kvz_context {
  // Guards `devices` and `monitor`.
  mutable std::mutex mutex;
  std::vector<kvz::DeviceRecord> devices;
  kvz::DeviceMonitorState monitor;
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
