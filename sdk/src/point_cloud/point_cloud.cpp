// One-shot point cloud: one point per depth pixel, NaN where there is no
// measurement.
#include <array>
#include <limits>

#include "abi/boundary.h"
#include "point_cloud/geometry.h"

namespace kvz {
namespace {

kvz_status point_cloud_generate(const uint16_t* depth, size_t count, const kvz_intrinsics* intrinsics,
                                float* points, size_t point_capacity) {
  // count must equal width x height, computed in 64 bits so a large image cannot wrap to a
  // matching small count. point_capacity counts points, and each point takes three floats.
  if (depth == nullptr || points == nullptr || !intrinsics_valid(intrinsics) ||
      count != uint64_t{intrinsics->width} * intrinsics->height || point_capacity < count) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "point-cloud buffers do not match the camera intrinsics geometry");
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto [fx, fy, cx, cy] = std::array{intrinsics->fx, intrinsics->fy, intrinsics->cx, intrinsics->cy};
  size_t i = 0;
  for (uint32_t v = 0; v < intrinsics->height; ++v) {
    for (uint32_t u = 0; u < intrinsics->width; ++u, ++i) {
      // Pixels are visited in row order, so pixel i is (i % width, i / width) and its point starts
      // at float 3i.
      float* point = points + i * 3;
      const uint16_t d = depth[i];
      if (!measured_depth(d)) {
        point[0] = point[1] = point[2] = nan;
        continue;
      }
      // Depth is scaled by 0.001 and back-projected through the pinhole: with d 1500 at u equal to
      // cx, x is 0 and z is 1.5.
      const float z = static_cast<float>(d) * 0.001f;
      point[0] = (static_cast<float>(u) - cx) * z / fx;
      point[1] = (static_cast<float>(v) - cy) * z / fy;
      point[2] = z;
    }
  }
  return KVZ_STATUS_OK;
}

}  // namespace
}  // namespace kvz

extern "C" kvz_status kvz_point_cloud_generate(const uint16_t* depth, size_t count, const kvz_intrinsics* intrinsics,
                                               float* points, size_t point_capacity) noexcept {
  return kvz::at_boundary([&] { return kvz::point_cloud_generate(depth, count, intrinsics, points, point_capacity); },
                          {.unknown_exception_text = "unknown error while generating point cloud"});
}
