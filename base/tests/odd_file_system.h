#pragma once
// The system calls of a file system with neither RENAME_NOREPLACE nor hard
// links (VirtualBox's shared folders, by the kernel's source), for the
// writers' test seam: renameat2 answers EINVAL and linkat EPERM, as there.

#include <cerrno>

#include "base/atomic_file.h"

namespace base::test_support {

inline FileOps without_rename_noreplace_or_hard_links() {
  FileOps ops = real_file_ops();
  ops.rename_noreplace = [](int, const char*, int, const char*) {
    errno = EINVAL;
    return -1;
  };
  ops.linkat = [](int, const char*, int, const char*, int) {
    errno = EPERM;
    return -1;
  };
  return ops;
}

}  // namespace base::test_support
