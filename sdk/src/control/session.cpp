#include "control/session.h"

#include <atomic>
#include <map>

namespace kvz {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<VendorControlSession>> sessions;  // guarded by mutex
};

// Lives until the process ends: sessions may be looked up from threads that
// outlive static destruction order.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

std::atomic<std::uint32_t> g_sequence{0};

}  // namespace

std::shared_ptr<VendorControlSession> vendor_control_session(const std::string& usb_device_path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.sessions, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<VendorControlSession>& slot = r.sessions[usb_device_path];
  if (auto session = slot.lock()) return session;
  auto session = std::make_shared<VendorControlSession>();
  slot = session;
  return session;
}

std::uint32_t next_control_sequence() noexcept {
  std::uint32_t sequence = g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  if (sequence == 0) sequence = g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  return sequence;
}

}  // namespace kvz
