#include "app/shell/depth_render_counts.h"

#include <atomic>

namespace shell {
namespace {

// Process-wide on purpose: renders are answered on blocking-pool threads of
// whichever window asked, and the count is only ever read whole by a test.
std::atomic<std::uint64_t> command_renders{0};
std::atomic<std::uint64_t> scheme_renders{0};

}  // namespace

void count_command_depth_render() { command_renders.fetch_add(1, std::memory_order_relaxed); }
void count_scheme_depth_render() { scheme_renders.fetch_add(1, std::memory_order_relaxed); }

DepthRenderCounts depth_render_counts() {
  return DepthRenderCounts{.command = command_renders.load(std::memory_order_relaxed),
                           .scheme = scheme_renders.load(std::memory_order_relaxed)};
}

}  // namespace shell
