// The context's hot-plug watcher: one thread that enumerates again every
// interval, makes the result the context's list and tells the callback what
// differs. Its state lives in the context (DeviceMonitorState).
#pragma once

#include <cstdint>

#include "context/context.h"

namespace kvz {

inline constexpr std::uint32_t kMinimumMonitorIntervalMs = 20;

// Stores the callback and starts a monitor thread with a new generation.
// Any running monitor must have been stopped first. A thread that cannot be
// started gives KVZ_STATUS_INTERNAL_ERROR with the system's text; a context
// being destroyed gives KVZ_STATUS_BUSY and starts nothing.
kvz_status start_device_monitor(kvz_context& context, std::uint32_t interval_ms, kvz_device_changed_callback callback,
                                void* user);

// Supersedes the running monitor thread, joins it (detaches it when called
// from that thread, i.e. from its own callback) and clears the callback.
void stop_device_monitor(kvz_context& context) noexcept;

// The first step of destroying the context: from now on no monitor starts
// (a callback still running cannot replace its monitor), then the running
// one is stopped as by stop_device_monitor.
void close_device_monitor(kvz_context& context) noexcept;

// Waits until no monitor thread can touch the context any more, detached
// ones included; the context may then be freed. Must not be called from a
// monitor thread of this context.
void wait_for_monitor_threads(kvz_context& context) noexcept;

}  // namespace kvz
