/*
 * Provides the C entry points for contexts and device handles. A context holds a snapshot of
 * device records. enumerate_now fills that snapshot under the process-wide enumeration lock, and
 * every reader takes the context's own mutex. Refresh enumerates first and takes the context mutex
 * only to swap, so the two locks are never held together. Device handles are copies made under the
 * context mutex. Destroy closes the monitor and waits for its threads before freeing the context.
 */
#include <cstring>
#include <memory>
#include <new>

#include "abi/boundary.h"
#include "context/context.h"
#include "context/device_monitor.h"
#include "enumeration/enumerate.h"

namespace kvz {

std::mutex& enumeration_mutex() {
  static std::mutex* instance = new std::mutex;  // outlives every thread that may enumerate
  return *instance;
}

namespace {

// Takes the enumeration lock itself, so callers must not hold a context mutex; create and refresh
// call it with none held.
std::vector<DeviceRecord> enumerate_now() {
  std::vector<DeviceRecord> devices;
  std::lock_guard lock(enumeration_mutex());
  enumerate_devices(devices);
  return devices;
}

// A deep copy of a record in a new handle; null when allocation fails.
kvz_device* copy_device(const DeviceRecord& record) noexcept {
  // Catches allocation failure and anything the record copy throws, so callers see null.
  try {
    return new kvz_device{record};
  } catch (...) {
    return nullptr;
  }
}

}  // namespace
}  // namespace kvz

using kvz::fail;

extern "C" {

kvz_status kvz_context_create(kvz_context** out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (out == nullptr) return fail(KVZ_STATUS_INVALID_ARGUMENT, "out_context is null");
    *out = nullptr;
    // If enumeration throws below, unique_ptr frees the context, and *out stays null because it
    // was cleared first.
    std::unique_ptr<kvz_context> context(new (std::nothrow) kvz_context);
    if (!context) return fail(KVZ_STATUS_INTERNAL_ERROR, "failed to allocate SDK context");
    context->devices = kvz::enumerate_now();
    *out = context.release();
    return KVZ_STATUS_OK;
  });
}

void kvz_context_destroy(kvz_context* context) noexcept {
  if (context == nullptr) return;
  // The monitor is closed before the wait so no callback can start a new monitor thread. delete
  // runs only once the wait has returned.
  kvz::close_device_monitor(*context);
  kvz::wait_for_monitor_threads(*context);
  delete context;
}

kvz_status kvz_context_refresh(kvz_context* context) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (context == nullptr) return fail(KVZ_STATUS_INVALID_ARGUMENT, "context is null");
    // Enumeration runs before the context mutex is taken, so readers are not blocked during it and
    // lock order is kept.
    std::vector<kvz::DeviceRecord> fresh = kvz::enumerate_now();
    {
      std::lock_guard lock(context->mutex);
      context->devices.swap(fresh);
    }
    return KVZ_STATUS_OK;  // the old records are freed outside the lock
  });
}

size_t kvz_context_get_device_count(const kvz_context* context) noexcept {
  // A null context counts as empty.
  if (context == nullptr) return 0;
  std::lock_guard lock(context->mutex);
  return context->devices.size();
}

kvz_status kvz_context_get_device_info(const kvz_context* context, size_t index, kvz_device_info* out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    constexpr const char* kOutside = "device index is outside the current enumeration";
    // A null context gets NOT_FOUND and the same text as a bad index. The index is checked before
    // the output header, so a bad index with a bad record still gives NOT_FOUND.
    if (context == nullptr) return fail(KVZ_STATUS_NOT_FOUND, kOutside);
    std::lock_guard lock(context->mutex);
    if (index >= context->devices.size()) return fail(KVZ_STATUS_NOT_FOUND, kOutside);
    if (!kvz::header_ok(out)) return fail(KVZ_STATUS_INVALID_ARGUMENT, kvz::kBadOutputRecordText);
    kvz::copy_out(out, context->devices[index].info);
    return KVZ_STATUS_OK;
  });
}

kvz_status kvz_context_open_device(kvz_context* context, size_t index, kvz_device** out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    constexpr const char* kInvalid = "context, output device, or device index is invalid";
    if (out == nullptr) return fail(KVZ_STATUS_INVALID_ARGUMENT, "output device is null");
    *out = nullptr;
    if (context == nullptr) return fail(KVZ_STATUS_INVALID_ARGUMENT, kInvalid);
    std::lock_guard lock(context->mutex);
    if (index >= context->devices.size()) return fail(KVZ_STATUS_INVALID_ARGUMENT, kInvalid);
    // The copy is made under the mutex, so a concurrent refresh cannot swap the records mid-copy.
    // The handle no longer depends on the context afterwards.
    kvz_device* device = kvz::copy_device(context->devices[index]);
    if (device == nullptr) return KVZ_STATUS_INTERNAL_ERROR;
    *out = device;
    return KVZ_STATUS_OK;
  });
}

kvz_status kvz_context_open_device_by_serial(kvz_context* context, const char* serial, kvz_device** out) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (context == nullptr || serial == nullptr || serial[0] == '\0' || out == nullptr)
      return fail(KVZ_STATUS_INVALID_ARGUMENT, "context, serial, or output device is invalid");
    *out = nullptr;
    std::lock_guard lock(context->mutex);
    for (const kvz::DeviceRecord& record : context->devices) {
      // The match is exact and case-sensitive, and the first matching record wins.
      if (std::strcmp(record.info.serial, serial) != 0) continue;
      kvz_device* device = kvz::copy_device(record);
      if (device == nullptr) return KVZ_STATUS_INTERNAL_ERROR;
      *out = device;
      return KVZ_STATUS_OK;
    }
    return fail(KVZ_STATUS_NOT_FOUND, "device serial is not present in the current enumeration");
  });
}

kvz_status kvz_context_set_device_changed_callback(kvz_context* context, uint32_t interval_ms,
                                                   kvz_device_changed_callback callback, void* user) noexcept {
  return kvz::at_boundary([&]() -> kvz_status {
    if (context == nullptr) return fail(KVZ_STATUS_INVALID_ARGUMENT, "context is null");
    // The interval is checked only when a callback is given. The old monitor is always stopped
    // first, and a null callback only stops it.
    if (callback != nullptr && interval_ms < kvz::kMinimumMonitorIntervalMs)
      return fail(KVZ_STATUS_INVALID_ARGUMENT, "device monitor interval must be at least 20 ms");
    kvz::stop_device_monitor(*context);
    if (callback == nullptr) return KVZ_STATUS_OK;
    return kvz::start_device_monitor(*context, interval_ms, callback, user);
  });
}

}  // extern "C"
