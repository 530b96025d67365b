/*
 * Builds the default name for a capture from its kind, a local timestamp to the millisecond, the
 * process id and a counter for the whole process. Concurrent callers get distinct names without
 * taking a lock.
 */
#include "app/capture/artifact_name.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <fmt/format.h>

namespace capture {
namespace {

// Relaxed order is enough: the names stay distinct because fetch_add is atomic, and no other
// memory is ordered by it.
std::atomic<std::uint64_t> g_artifact_counter{0};

// "%Y%m%d-%H%M%S-%3f" in local time.
std::string local_stamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  // The milliseconds are the truncated nanoseconds: for example, tv_nsec 123456789 becomes "123".
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1'000'000);
}

}  // namespace

std::string capture_artifact_name(std::string_view kind) {
  const std::uint64_t n = g_artifact_counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("lumiquart-r7x2-{}-{}-{}-{}", kind, local_stamp(), ::getpid(), n);
}

}  // namespace capture
