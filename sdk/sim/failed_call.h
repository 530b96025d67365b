#pragma once
// How a simulated system call fails: -1 with errno set, as the kernel's does.

#include <cerrno>

namespace kvz::sim {

inline int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace kvz::sim
