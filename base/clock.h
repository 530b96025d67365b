#pragma once
// The clock seam: wall-clock and monotonic time, and sleeping, through one
// interface so time-dependent code runs under a manual clock in tests.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;

  std::int64_t unix_millis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
  }
};

// The real clocks.
const Clock& system_clock();

// Time stands still until advanced; sleep_for advances it at once.
// Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point{},
                       std::chrono::steady_clock::time_point monotonic_start = std::chrono::steady_clock::time_point{})
      : wall_ns_(wall_start.time_since_epoch().count()), monotonic_ns_(monotonic_start.time_since_epoch().count()) {}

  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_ns_.load()));
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(monotonic_ns_.load()));
  }
  void sleep_for(std::chrono::nanoseconds duration) const override { advance(duration); }

  void advance(std::chrono::nanoseconds duration) const {
    wall_ns_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration).count();
    monotonic_ns_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration).count();
  }

 private:
  mutable std::atomic<std::chrono::system_clock::rep> wall_ns_;
  mutable std::atomic<std::chrono::steady_clock::rep> monotonic_ns_;
};

}  // namespace base
