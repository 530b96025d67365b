/*
 * Backs the clock seam with the standard wall and steady clocks and a real thread sleep.
 */
#include "base/clock.h"

#include <thread>

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

const Clock& system_clock() {
  // A function-local static, built once on the first call (thread-safely) and shared by every
  // caller afterwards.
  static const SystemClock clock;
  return clock;
}

}  // namespace base
