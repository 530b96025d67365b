#pragma once
// The few system calls the transport makes on an open port, behind one small
// table. Production uses the real calls; tests substitute what a
// pseudo-terminal cannot produce on cue (an interrupted call, a short write,
// a write refused at a chosen frame, an output queue that never empties).
// libc semantics: -1 and errno.

#include <poll.h>
#include <sys/types.h>

namespace station {

class SerialSyscalls {
 public:
  virtual ~SerialSyscalls() = default;
  virtual int poll(pollfd* fds, nfds_t count, int timeout_ms);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual ssize_t read(int fd, void* data, size_t size);
  // Bytes still waiting in the terminal's output queue (TIOCOUTQ).
  virtual int output_queue(int fd, int* queued);
  // Discards pending input and output (tcflush with TCIOFLUSH).
  virtual int flush_both(int fd);
};

// The real calls; shared, stateless.
SerialSyscalls& real_serial_syscalls();

}  // namespace station
