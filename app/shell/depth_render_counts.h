#pragma once
// How many depth renders each road has answered since start-up: the command
// get_live_depth_rgba (its bytes go over shared memory or base64, as the page
// can take them) and the kvzframe scheme. Read by the test executable to set
// the page's decoded rates beside what the backend sent; nothing in the
// product reads them.

#include <cstdint>

namespace shell {

struct DepthRenderCounts {
  std::uint64_t command = 0;
  std::uint64_t scheme = 0;
};

void count_command_depth_render();
void count_scheme_depth_render();
DepthRenderCounts depth_render_counts();

}  // namespace shell
