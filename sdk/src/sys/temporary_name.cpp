#include "sys/temporary_name.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace kvz::sys {
namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t kRandomCharacters = 12;  // about 71 bits

std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Random bytes from the kernel; where it has none to give (no getrandom),
// the process, a counter and the clock still differ from run to run.
void fill_random(std::array<std::uint8_t, kRandomCharacters>& bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == bytes.size()) return;
  static std::atomic<std::uint64_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t state = mix(static_cast<std::uint64_t>(::getpid()) ^ (counter.fetch_add(1) << 32)) ^
                        mix(static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL +
                            static_cast<std::uint64_t>(now.tv_nsec));
  for (auto& byte : bytes) {
    state = mix(state + 0x9e3779b97f4a7c15ULL);
    byte = static_cast<std::uint8_t>(state);
  }
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t folder_name_limit(const std::string& path) {
  const std::string folder = path.substr(0, path.find_last_of('/') + 1);  // empty without a folder
  // FAT and exFAT answer 1530 (255 characters of up to six bytes) and hold
  // 255 bytes; no Linux folder holds more than NAME_MAX.
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? std::min(static_cast<std::size_t>(limit), std::size_t{NAME_MAX}) : NAME_MAX;
}

std::string temporary_name(const std::string& path, std::string_view marker) {
  std::array<std::uint8_t, kRandomCharacters> bytes{};
  fill_random(bytes);
  std::string mark(marker);
  mark += '-';
  for (const std::uint8_t byte : bytes) mark += kAlphabet[byte % kAlphabet.size()];

  const std::size_t name_start = path.find_last_of('/') + 1;  // 0 without a folder
  const std::string folder = path.substr(0, name_start);
  std::string_view name = std::string_view(path).substr(name_start);
  const std::size_t limit = folder_name_limit(path);
  if (name.size() <= limit && name.size() + mark.size() > limit) {
    std::size_t keep = limit > mark.size() ? limit - mark.size() : 0;
    while (keep > 0 && is_continuation_byte(name[keep])) --keep;
    name = name.substr(0, keep);
  }
  return folder + std::string(name) + mark;
}

}  // namespace kvz::sys
