#include "context/device_monitor.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "abi/boundary.h"
#include "context/device_changes.h"
#include "enumeration/enumerate.h"

namespace kvz {
namespace {

using Lock = std::unique_lock<std::mutex>;

class MonitorThread {
public:
  MonitorThread(kvz_context& context, std::uint64_t generation) : context_(context), generation_(generation) {}

  // The thread's body. Its last touch of the context is the release of the
  // context mutex after it has signed off.
  void run() noexcept {
    pthread_setname_np(pthread_self(), "kvz-monitor");
    Lock lock(context_.mutex);
    while (current(lock)) {
      if (!wait_out_interval(lock)) break;
      // A pass that throws (an allocation failure, a vendor-control session
      // that cannot be locked) keeps the old list and reports nothing; the
      // next interval tries again.
      try {
        run_pass(lock);
      } catch (...) {
        if (!lock.owns_lock()) lock.lock();
      }
    }
    --monitor().live_threads;
    monitor().wake.notify_all();
  }

private:
  DeviceMonitorState& monitor() { return context_.monitor; }

  bool current(const Lock&) { return !monitor().stop && monitor().generation == generation_; }

  // Sleeps one interval on the monotonic clock; false when stopped or
  // superseded meanwhile.
  bool wait_out_interval(Lock& lock) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(monitor().interval_ms);
    return !monitor().wake.wait_until(lock, deadline, [&] { return !current(lock); });
  }

  void run_pass(Lock& lock) {
    lock.unlock();
    std::vector<DeviceRecord> fresh;
    {
      std::lock_guard scan(enumeration_mutex());
      enumerate_devices(fresh);
    }
    lock.lock();
    if (!current(lock)) {
      lock.unlock();
      fresh.clear();  // freed without the context mutex
      lock.lock();
      return;
    }
    DeviceChanges changes = diff_devices(context_.devices, fresh);
    context_.devices.swap(fresh);  // `fresh` now holds the old records
    const kvz_device_changed_callback callback = monitor().callback;
    void* const user = monitor().user;
    lock.unlock();
    fresh.clear();
    if (!changes.empty() && callback != nullptr) {
      callback(changes.removed.empty() ? nullptr : changes.removed.data(), changes.removed.size(),
               changes.added.empty() ? nullptr : changes.added.data(), changes.added.size(), user);
    }
    lock.lock();
  }

  kvz_context& context_;
  const std::uint64_t generation_;
};

}  // namespace

kvz_status start_device_monitor(kvz_context& context, std::uint32_t interval_ms, kvz_device_changed_callback callback,
                                void* user) {
  std::lock_guard lock(context.mutex);
  DeviceMonitorState& monitor = context.monitor;
  if (monitor.closing) return fail(KVZ_STATUS_BUSY, "context is being destroyed");
  monitor.callback = callback;
  monitor.interval_ms = interval_ms;
  monitor.user = user;
  ++monitor.live_threads;
  try {
    // The new thread starts by taking the context mutex, so it sees the
    // thread recorded here before it does anything.
    monitor.thread = std::thread([&context, generation = monitor.generation] {
      MonitorThread(context, generation).run();
    });
  } catch (const std::system_error& error) {
    --monitor.live_threads;
    return fail(KVZ_STATUS_INTERNAL_ERROR, error.code().message());
  } catch (...) {
    --monitor.live_threads;
    throw;
  }
  return KVZ_STATUS_OK;
}

void stop_device_monitor(kvz_context& context) noexcept {
  DeviceMonitorState& monitor = context.monitor;
  std::thread thread;
  {
    std::lock_guard lock(context.mutex);
    ++monitor.generation;
    monitor.stop = true;
    monitor.wake.notify_all();
    thread = std::move(monitor.thread);
  }
  if (thread.joinable()) {
    // A callback that stops or replaces its own monitor cannot join the
    // thread it runs on; the thread ends by itself once the callback returns.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      try {
        thread.join();
      } catch (const std::system_error&) {
        thread.detach();  // wait_for_monitor_threads still accounts for it
      }
    }
  }
  std::lock_guard lock(context.mutex);
  monitor.callback = nullptr;
  monitor.user = nullptr;
  monitor.interval_ms = 0;
  monitor.stop = false;
}

void close_device_monitor(kvz_context& context) noexcept {
  {
    std::lock_guard lock(context.mutex);
    context.monitor.closing = true;
  }
  stop_device_monitor(context);
}

void wait_for_monitor_threads(kvz_context& context) noexcept {
  std::unique_lock lock(context.mutex);
  context.monitor.wake.wait(lock, [&] { return context.monitor.live_threads == 0; });
}

}  // namespace kvz
