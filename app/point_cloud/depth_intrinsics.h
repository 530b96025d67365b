#pragma once
// The intrinsics of a depth profile, as the live session, the recorder and
// the point cloud use them.

#include <cstdint>

namespace live {

struct DepthIntrinsics {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float fx = 0, fy = 0, cx = 0, cy = 0;
};

}  // namespace live
