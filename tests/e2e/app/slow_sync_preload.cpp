// Test-only, preloaded into lumiquart-tool-sim: the flush of a recording's
// ".part" file (fsync or fdatasync) waits LQ_TEST_SLOW_SYNC_SECONDS before
// the real one, as it does when a USB stick, an SD card or a network share
// still has most of the recording to take. With LQ_TEST_SLOW_LAST_WRITE_SECONDS
// set, the write that ends the file (the gathered write whose last piece is
// the closing magic, made only when the recording stops) waits that long
// too, as a write does on such media once the page cache is full. Every
// other file flushes and writes as usual. Each held call prints
// "[slow-sync] {call} of {path} held for {n} s" and, once the real call
// returned, "[slow-sync] {call} of {path} returned {result}" on standard
// error. With LQ_TEST_HOLD_WRITES_FILE naming a file, every write and writev
// of a ".part" file from the moment that file exists never returns, as on
// hung storage (a pulled stick, a stalled network share), printing
// "[slow-sync] {call} of {path} held for ever" first.

#include <dlfcn.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

using SyncCall = int (*)(int);
using GatherCall = ssize_t (*)(int, const iovec*, int);
using WriteCall = ssize_t (*)(int, const void*, size_t);

constexpr char kClosingMagic[] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};

// The web processes the application starts inherit its environment; the
// calls under test are the application's own.
__attribute__((constructor)) void keep_out_of_child_processes() { ::unsetenv("LD_PRELOAD"); }

unsigned seconds_from(const char* name, unsigned otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : otherwise;
}

// The path of `fd` when it is a recording's ".part" file.
bool recording_part(int fd, char (&path)[PATH_MAX]) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, path, sizeof path - 1);
  if (length <= 0 || !std::string_view(path, static_cast<std::size_t>(length)).ends_with(".mcap.part")) return false;
  path[length] = '\0';
  return true;
}

template <typename Call>
auto held(const char* call, const char* path, unsigned seconds, Call&& real) {
  std::fprintf(stderr, "[slow-sync] %s of %s held for %u s\n", call, path, seconds);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto result = real();
  std::fprintf(stderr, "[slow-sync] %s of %s returned %lld\n", call, path, static_cast<long long>(result));
  return result;
}

int flush(const char* call, SyncCall real, int fd) {
  char path[PATH_MAX];
  if (!recording_part(fd, path)) return real(fd);
  return held(call, path, seconds_from("LQ_TEST_SLOW_SYNC_SECONDS", 15), [&] { return real(fd); });
}

// Whether writes to `fd` are held for ever: the hold file exists and `fd`
// is a recording's ".part". Never returns then.
void hold_for_ever_if_asked(const char* call, int fd) {
  static const char* const hold_file = std::getenv("LQ_TEST_HOLD_WRITES_FILE");
  char path[PATH_MAX];
  if (hold_file == nullptr || ::access(hold_file, F_OK) != 0 || !recording_part(fd, path)) return;
  std::fprintf(stderr, "[slow-sync] %s of %s held for ever\n", call, path);
  for (;;) ::pause();
}

template <typename Call>
Call next(const char* name) {
  return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const SyncCall real = next<SyncCall>("fsync");
  return flush("fsync", real, fd);
}

extern "C" int fdatasync(int fd) {
  static const SyncCall real = next<SyncCall>("fdatasync");
  return flush("fdatasync", real, fd);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static const WriteCall real = next<WriteCall>("write");
  hold_for_ever_if_asked("write", fd);
  return real(fd, data, size);
}

extern "C" ssize_t writev(int fd, const iovec* iov, int count) {
  static const GatherCall real = next<GatherCall>("writev");
  hold_for_ever_if_asked("writev", fd);
  static const unsigned seconds = seconds_from("LQ_TEST_SLOW_LAST_WRITE_SECONDS", 0);
  const bool closing = seconds > 0 && count > 0 && iov[count - 1].iov_len == sizeof kClosingMagic &&
                       std::memcmp(iov[count - 1].iov_base, kClosingMagic, sizeof kClosingMagic) == 0;
  char path[PATH_MAX];
  if (!closing || !recording_part(fd, path)) return real(fd, iov, count);
  return held("writev", path, seconds, [&] { return real(fd, iov, count); });
}
