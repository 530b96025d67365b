#include "app/capture/unix_time.h"

#include <chrono>
#include <limits>

namespace capture {

std::uint64_t unix_time_ns() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) return 0;
  // A 64-bit signed count always fits; the bound stays for a wider clock.
  if (static_cast<unsigned long long>(ns) > std::numeric_limits<std::uint64_t>::max()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(ns);
}

}  // namespace capture
