#pragma once
// The host's video device nodes, as the deployer compares them before and
// after a board restart.

#include <string>
#include <string_view>
#include <vector>

namespace station::deploy {

// Every entry of `directory` whose name is at least five bytes and starts
// with "video", as "{directory}/{name}", in byte order (video10 before
// video2). An unreadable directory gives an empty list.
std::vector<std::string> list_host_uvc_nodes(std::string_view directory = "/dev");

}  // namespace station::deploy
