#pragma once
// What one call adds to this process's resident memory at its peak, from
// the kernel's own high-water mark.

#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace lq::testing {

// In KiB. The mark is reset to the current size first (clear_refs 5), so
// what the process held at an earlier peak does not hide this call's.
inline long peak_growth_kib(const std::function<void()>& work) {
  const auto status_kib = [](std::string_view key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    return -1L;
  };
  std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to VmRSS
  const long before = status_kib("VmRSS:");
  work();
  return status_kib("VmHWM:") - before;
}

}  // namespace lq::testing
