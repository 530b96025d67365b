// What the device-monitor tests share: a recorder for the callback's
// reports, an Os layer that counts (and can spoil) enumeration passes, and
// the fixture that puts them over the simulated world.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "enumeration/sim_fixture.h"
#include "interposed_os.h"

namespace kvz::testing {

// Long enough for a loaded two-core machine running under TSan; a passing
// run never waits this long.
inline constexpr std::chrono::seconds kPatience{30};
inline constexpr std::uint32_t kIntervalMs = 20;

// One callback as the monitor made it.
struct Report {
  std::vector<kvz_device_info> removed;
  std::vector<kvz_device_info> added;
  bool null_when_empty = true;  // each pointer was null exactly when its count was 0

  std::vector<std::string> removed_serials() const { return serials(removed); }
  std::vector<std::string> added_serials() const { return serials(added); }

private:
  static std::vector<std::string> serials(const std::vector<kvz_device_info>& infos) {
    std::vector<std::string> out;
    for (const kvz_device_info& info : infos) out.emplace_back(info.serial, strnlen(info.serial, sizeof info.serial));
    return out;
  }
};

// Keeps every report. `on_report` (if set) runs inside the callback, on the
// monitor thread, before the report is stored, so whatever it did is done
// when wait_for sees the report. Declare it before the context whose
// monitor calls it, so it outlives that monitor.
class Recorder {
public:
  static void callback(const kvz_device_info* removed, size_t removed_count, const kvz_device_info* added,
                       size_t added_count, void* user) {
    auto* self = static_cast<Recorder*>(user);
    Report report;
    report.null_when_empty = (removed == nullptr) == (removed_count == 0) && (added == nullptr) == (added_count == 0);
    if (removed != nullptr) report.removed.assign(removed, removed + removed_count);
    if (added != nullptr) report.added.assign(added, added + added_count);
    if (self->on_report) self->on_report();
    {
      std::lock_guard lock(self->mutex_);
      self->reports_.push_back(std::move(report));
    }
    self->changed_.notify_all();
    if (self->after_report) self->after_report();
  }

  // Waits until at least `count` reports arrived; false on time-out.
  bool wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return reports_.size() >= count; });
  }

  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }

  std::function<void()> on_report;
  // Runs inside the callback after wait_for has been told of the report.
  std::function<void()> after_report;

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

// Sits over the simulated Os. Every enumeration opens each capture node of
// every camera once, so counting those opens tells the tests that passes
// have happened without looking at a clock; `fail_scans` makes them throw as
// an allocation failure would.
class ScanCountingOs final : public InterposedOs {
public:
  int open(const char* path, int flags, mode_t mode) override {
    if (std::strncmp(path, "/dev/video", 10) == 0) {
      const bool fail = fail_scans;
      {
        std::lock_guard lock(mutex_);
        ++node_opens_;
        if (fail) ++failed_scans_;
      }
      opened_.notify_all();
      if (fail) throw std::runtime_error("simulated failure inside enumeration");
    }
    return InterposedOs::open(path, flags, mode);
  }

  std::uint64_t node_opens() const {
    std::lock_guard lock(mutex_);
    return node_opens_;
  }

  // Wait until `more` further capture-node opens happened, or until `more`
  // further passes failed (a failing pass ends at its first open); false on
  // time-out.
  bool wait_for_opens(std::uint64_t more) { return wait_for_more(node_opens_, more); }
  bool wait_for_failed_scans(std::uint64_t more) { return wait_for_more(failed_scans_, more); }

  std::atomic<bool> fail_scans{false};

private:
  bool wait_for_more(const std::uint64_t& counter, std::uint64_t more) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = counter + more;
    return opened_.wait_for(lock, kPatience, [&] { return counter >= target; });
  }

  mutable std::mutex mutex_;
  std::condition_variable opened_;
  std::uint64_t node_opens_ = 0;
  std::uint64_t failed_scans_ = 0;
};

class MonitorTest : public SimCamera {
protected:
  // The capture-node opens of one enumeration of the cameras plugged now.
  std::uint64_t opens_per_pass() {
    const std::uint64_t before = scans.node_opens();
    make_context();
    return scans.node_opens() - before;
  }

  // Waits until the monitor has finished `count` whole passes that started
  // after this call (one more pass must begin for the last to have ended).
  bool wait_for_passes(std::uint64_t count, std::uint64_t per_pass) {
    return scans.wait_for_opens((count + 1) * per_pass);
  }

  kvz_status start_monitor(kvz_context* context, Recorder& recorder, std::uint32_t interval_ms = kIntervalMs) {
    return kvz_context_set_device_changed_callback(context, interval_ms, &Recorder::callback, &recorder);
  }

  ScanCountingOs scans;  // after `world`, so it sits over the simulated Os
};

}  // namespace kvz::testing
