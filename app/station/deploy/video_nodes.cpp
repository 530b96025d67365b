/*
 * Lists host video device nodes by scanning one directory for entries named video*, giving full
 * paths sorted by bytes.
 */
#include "app/station/deploy/video_nodes.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace station::deploy {

std::vector<std::string> list_host_uvc_nodes(std::string_view directory) {
  std::vector<std::string> nodes;
  std::error_code error;
  std::filesystem::directory_iterator it(std::filesystem::path(directory), error);
  if (error) return nodes;
  // Only the error_code forms are used, so a failure to open gives an empty list and a failing
  // step ends the scan with the names found so far, without throwing.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (name.size() >= 5 && name.starts_with("video")) nodes.push_back(std::string(directory) + "/" + name);
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

}  // namespace station::deploy
