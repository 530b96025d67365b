#pragma once
// How the page extension takes a byte reply out of its memory file: read
// into the buffer JavaScript allocated, never mapped. Header-only, so the
// extension module (which links nothing of ours) and the benchmark beside it
// share it.
//
// Mapping a fresh file costs a fault every few pages on the first read and a
// flush of every thread's address cache when the mapping goes; a fresh 4 MB
// buffer costs a fault per page as it is first written. On a virtual machine
// each fault is tens of microseconds, several times the copy itself.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace webview {

// Reads the file's first `size` bytes into `out`; false when it cannot.
inline bool read_memory_file(int fd, void* out, std::uint64_t size) {
  auto* at = static_cast<std::uint8_t*>(out);
#ifdef MADV_POPULATE_WRITE
  // The buffer's pages taken in one call instead of a fault each. Only whole
  // pages of the buffer are named; a kernel that refuses the advice is read
  // into all the same.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(at) + page - 1) & ~(page - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(at) + size) & ~(page - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, at + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace webview
