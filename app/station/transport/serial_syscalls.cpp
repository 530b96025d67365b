/*
 * Forwards each SerialSyscalls method straight to the libc call with the same job, returning its
 * result and leaving errno as that call set it, so callers test for -1 and read errno.
 */
#include "app/station/transport/serial_syscalls.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace station {

int SerialSyscalls::poll(pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }

ssize_t SerialSyscalls::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

ssize_t SerialSyscalls::read(int fd, void* data, size_t size) { return ::read(fd, data, size); }

int SerialSyscalls::output_queue(int fd, int* queued) { return ::ioctl(fd, TIOCOUTQ, queued); }

int SerialSyscalls::flush_both(int fd) { return ::tcflush(fd, TCIOFLUSH); }

SerialSyscalls& real_serial_syscalls() {
  // A function-local static, built on the first call; every later call returns the same object.
  static SerialSyscalls real;
  return real;
}

}  // namespace station
