/*
 * Routes every device and clock call through one replaceable Os object and keeps the sysfs root
 * that tests can redirect. LibcOs forwards each call straight to libc, and the atomic g_current
 * starts out pointing at the single g_libc instance. os() reads that pointer with acquire
 * ordering, pairing with the acq_rel exchange in install_os, so a thread sees a fully built test
 * Os once it is installed. The sysfs root is a separate string behind its own mutex; sysfs_path
 * reads a copy and prefixes only kernel paths under /sys.
 */
#include "sys/os.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "sys/os_testing.h"

namespace kvz::sys {
namespace {

class LibcOs final : public Os {
public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override {
    return ::mmap(addr, length, prot, flags, fd, offset);
  }
  int munmap(void* addr, size_t length) override { return ::munmap(addr, length); }
  int poll(struct pollfd* fds, nfds_t count, int timeout_ms) override {
    return ::poll(fds, count, timeout_ms);
  }
  std::int64_t monotonic_ns() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds are scaled to nanoseconds before the nanosecond part is added; a 64-bit count
    // holds centuries of uptime.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }
  void sleep_ns(std::int64_t ns) override {
    // Zero or negative requests return at once, which also keeps a negative remainder out of the
    // timespec.
    if (ns <= 0) return;
    timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // clock_nanosleep returns the error number itself rather than setting errno; on EINTR it
    // writes the unslept remainder into `left`, so the loop resumes with only the time still owed.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
  }
};

LibcOs g_libc;
std::atomic<Os*> g_current{&g_libc};

std::mutex g_root_mutex;
std::string g_root;  // guarded by g_root_mutex

}  // namespace

Os& os() { return *g_current.load(std::memory_order_acquire); }
Os& libc_os() { return g_libc; }

int ioctl_retrying(int fd, unsigned long request, void* arg) {
  int result;
  do {
    result = os().ioctl(fd, request, arg);
  } while (result == -1 && errno == EINTR);
  return result;
}

std::string sysfs_root() {
  std::lock_guard lock(g_root_mutex);
  return g_root;
}

std::string sysfs_path(std::string_view kernel_path) {
  std::string root = sysfs_root();
  if (root.empty()) return std::string(kernel_path);
  // Only "/sys" itself or a path under "/sys/" counts, so "/system/x" stays unprefixed; with root
  // "/tmp/t", "/sys/class/v" becomes "/tmp/t/sys/class/v".
  const bool is_sys = kernel_path == "/sys" || kernel_path.starts_with("/sys/");
  if (!is_sys) return std::string(kernel_path);
  return root + std::string(kernel_path);
}

namespace testing {

Os* install_os(Os* os) {
  // nullptr maps back to g_libc, so os() never dereferences a null pointer.
  Os* previous = g_current.exchange(os ? os : &g_libc, std::memory_order_acq_rel);
  return previous;
}

std::string set_sysfs_root(std::string root) {
  std::lock_guard lock(g_root_mutex);
  std::swap(root, g_root);
  return root;
}

}  // namespace testing
}  // namespace kvz::sys
