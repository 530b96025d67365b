// Test-only, preloaded into lumiquart-tool-sim: the flush of a recording's
// ".part" file (fsync or fdatasync) waits LQ_TEST_SLOW_SYNC_SECONDS before
// the real one, as it does when a USB stick, an SD card or a network share
// still has most of the recording to take. Every other file flushes as
// usual. Each held flush prints "[slow-sync] {call} of {path} held for {n} s"
// and, once the real call returned, "[slow-sync] {call} of {path} returned
// {result}" on standard error.

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

using SyncCall = int (*)(int);

// The web processes the application starts inherit its environment; the
// flushes under test are the application's own.
__attribute__((constructor)) void keep_out_of_child_processes() { ::unsetenv("LD_PRELOAD"); }

unsigned held_seconds() {
  const char* text = std::getenv("LQ_TEST_SLOW_SYNC_SECONDS");
  return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 15;
}

int flush(const char* call, SyncCall real, int fd) {
  char link[64];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, path, sizeof path - 1);
  if (length <= 0 || !std::string_view(path, static_cast<std::size_t>(length)).ends_with(".mcap.part")) {
    return real(fd);
  }
  path[length] = '\0';
  const unsigned seconds = held_seconds();
  std::fprintf(stderr, "[slow-sync] %s of %s held for %u s\n", call, path, seconds);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int result = real(fd);
  std::fprintf(stderr, "[slow-sync] %s of %s returned %d\n", call, path, result);
  return result;
}

SyncCall next(const char* name) { return reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int fsync(int fd) {
  static const SyncCall real = next("fsync");
  return flush("fsync", real, fd);
}

extern "C" int fdatasync(int fd) {
  static const SyncCall real = next("fdatasync");
  return flush("fdatasync", real, fd);
}
