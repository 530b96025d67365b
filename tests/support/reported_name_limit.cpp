#include "tests/support/reported_name_limit.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace lq::testing {
namespace {

// The folder as its device and inode, so every spelling of its path (a
// trailing slash, "." inside it) is the same folder.
std::atomic<dev_t> folder_device{0};
std::atomic<ino_t> folder_inode{0};
std::atomic<long> reported{0};  // 0: nothing is reported

}  // namespace

ReportedNameLimit::ReportedNameLimit(const std::string& folder, long limit) {
  struct stat seen {};
  if (::stat(folder.c_str(), &seen) != 0 || limit <= 0) {
    std::fprintf(stderr, "ReportedNameLimit: cannot report %ld for %s\n", limit, folder.c_str());
    std::abort();
  }
  folder_device = seen.st_dev;
  folder_inode = seen.st_ino;
  reported = limit;
}

ReportedNameLimit::~ReportedNameLimit() { reported = 0; }

}  // namespace lq::testing

extern "C" long pathconf(const char* path, int name) {
  using Call = long (*)(const char*, int);
  static const auto real = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "pathconf"));
  const long limit = lq::testing::reported.load();
  struct stat seen {};
  if (name == _PC_NAME_MAX && limit > 0 && ::stat(path, &seen) == 0 &&
      seen.st_dev == lq::testing::folder_device.load() && seen.st_ino == lq::testing::folder_inode.load())
    return limit;
  return real(path, name);
}
