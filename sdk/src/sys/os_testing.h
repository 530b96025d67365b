// Test-only: installs a simulated Os and a sysfs root. The product never
// includes this header; it runs with libc and the real /sys.
#pragma once

#include <string>

#include "sys/os.h"

namespace kvz::sys::testing {

// Makes `os` the Os in force and returns the previous one. Passing nullptr
// restores libc. The caller keeps `os` alive until it is replaced.
Os* install_os(Os* os);

// Sets the sysfs root ("" restores the real /sys) and returns the previous.
std::string set_sysfs_root(std::string root);

}  // namespace kvz::sys::testing
