#pragma once
// A syscall seam that injects what a pseudo-terminal cannot produce on cue:
// interrupted calls, would-block, one-byte writes, a write failing at a
// chosen call, an output queue that never empties, a write that throws.

#include <cerrno>
#include <stdexcept>

#include "app/station/transport/serial_syscalls.h"

namespace station::testing {

class FlakySyscalls : public SerialSyscalls {
 public:
  int poll_interruptions = 0;
  int write_refusals = 0;       // EAGAIN before writing
  int write_interruptions = 0;  // EINTR before writing
  bool one_byte_writes = false;
  int read_interruptions = 0;
  int fail_write_call = -1;  // this write call (0-based) fails with EIO
  int stuck_output_queue = 0;  // bytes the queue claims forever
  int queue_interruptions = 0;
  int write_calls = 0;
  int throw_at_write_call = -1;  // stands in for a crash inside a job
  int flush_error = 0;  // the errno of a failing flush when the port is opened

  int poll(pollfd* fds, nfds_t count, int timeout_ms) override {
    if (poll_interruptions > 0 && fds[0].events == POLLOUT) {
      --poll_interruptions;
      errno = EINTR;
      return -1;
    }
    return SerialSyscalls::poll(fds, count, timeout_ms);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    const int call = write_calls++;
    if (call == throw_at_write_call) throw std::runtime_error("injected crash");
    if (call == fail_write_call) {
      errno = EIO;
      return -1;
    }
    if (write_interruptions > 0) {
      --write_interruptions;
      errno = EINTR;
      return -1;
    }
    if (write_refusals > 0) {
      --write_refusals;
      errno = EAGAIN;
      return -1;
    }
    return SerialSyscalls::write(fd, data, one_byte_writes ? 1 : size);
  }
  ssize_t read(int fd, void* data, size_t size) override {
    if (read_interruptions > 0) {
      --read_interruptions;
      errno = (read_interruptions % 2) ? EINTR : EAGAIN;
      return -1;
    }
    return SerialSyscalls::read(fd, data, size);
  }
  int flush_both(int fd) override {
    if (flush_error != 0) {
      errno = flush_error;
      return -1;
    }
    return SerialSyscalls::flush_both(fd);
  }
  int output_queue(int fd, int* queued) override {
    if (queue_interruptions > 0) {
      --queue_interruptions;
      errno = EINTR;
      return -1;
    }
    if (stuck_output_queue > 0) {
      *queued = stuck_output_queue;
      return 0;
    }
    return SerialSyscalls::output_queue(fd, queued);
  }
};

}  // namespace station::testing
