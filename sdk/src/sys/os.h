// The one door between the SDK and the devices it drives. Every open, close,
// ioctl, mmap, munmap and poll on a camera node, and every reading of the
// monotonic clock or sleep that paces device I/O, goes through os(); the
// product's implementation forwards to libc, tests install a simulated
// camera behind it. Semantics are libc's: -1 (or MAP_FAILED) and errno.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvz::sys {

class Os {
public:
  virtual ~Os() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) = 0;
  virtual int munmap(void* addr, size_t length) = 0;
  virtual int poll(struct pollfd* fds, nfds_t count, int timeout_ms) = 0;
  // CLOCK_MONOTONIC in nanoseconds.
  virtual std::int64_t monotonic_ns() = 0;
  // Sleeps at least `ns` nanoseconds of monotonic time.
  virtual void sleep_ns(std::int64_t ns) = 0;
};

// The Os in force (libc forwarding unless a test installed another).
Os& os();

// The libc forwarding implementation; always available.
Os& libc_os();

// os().ioctl, repeated while a signal interrupts it.
int ioctl_retrying(int fd, unsigned long request, void* arg);

// Sysfs paths are written as the kernel lays them out ("/sys/class/...").
// sysfs_path() prefixes them with the sysfs root (empty in the product), so
// the same walking code runs over a real temporary tree in tests. Paths that
// do not start with "/sys/" or that are exactly "/sys" are handled too.
std::string sysfs_path(std::string_view kernel_path);
std::string sysfs_root();

}  // namespace kvz::sys
