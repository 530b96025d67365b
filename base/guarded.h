#pragma once
// A value and the one mutex that guards it. A holder that leaves by an
// exception, or that calls poison(), marks the value poisoned: its invariants
// may be half-updated, so every later lock() answers Poisoned instead of
// handing out the value. Owners turn that into their own error code.

#include <chrono>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace base {

struct Poisoned {
  static constexpr const char* kText = "poisoned lock: another task failed inside";
};

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (owner_ && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // For a holder that detects a failure it cannot undo.
    void poison() const { owner_->poisoned_ = true; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Lock(Guarded* owner, std::unique_lock<std::mutex> held)
        : owner_(owner), lock_(std::move(held)), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  [[nodiscard]] std::expected<Lock, Poisoned> lock() {
    Lock held(this);
    if (poisoned_) return std::unexpected(Poisoned{});
    return held;
  }

  // The lock, or none once `deadline` has passed without it. For the rare
  // holder that must give up rather than wait (the release at exit): it
  // polls try_lock, because a timed mutex waits on the steady clock through
  // pthread_mutex_clocklock, which ThreadSanitizer does not follow.
  template <class Clock, class Duration>
  [[nodiscard]] std::expected<std::optional<Lock>, Poisoned> lock_until(
      std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> held(mutex_, std::defer_lock);
    while (!held.try_lock()) {
      if (Clock::now() >= deadline) return std::optional<Lock>();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Lock lock(this, std::move(held));
    if (poisoned_) return std::unexpected(Poisoned{});
    return std::optional<Lock>(std::move(lock));
  }

  // Runs f(value) under the lock.
  template <class F>
  auto with(F&& f) -> std::expected<decltype(f(std::declval<T&>())), Poisoned> {
    auto held = lock();
    if (!held) return std::unexpected(held.error());
    if constexpr (std::is_void_v<decltype(f(std::declval<T&>()))>) {
      f(**held);
      return {};
    } else {
      return f(**held);
    }
  }

  bool is_poisoned() {
    std::lock_guard guard(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_{};
};

}  // namespace base
