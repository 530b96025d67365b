#pragma once
// The threads of this process by name, as the kernel keeps it (15
// characters: "kvz-strict-frameset" reads "kvz-strict-fram").

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace live {

inline std::vector<pid_t> threads_named(std::string_view name) {
  std::vector<pid_t> found;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string comm_name;
      std::getline(comm, comm_name);
      if (comm_name == name) found.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(dir);
  }
  return found;
}

}  // namespace live
