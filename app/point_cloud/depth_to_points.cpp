/*
 * Turns a Depth16 frame into camera-space points in metres through the SDK's point-cloud filter,
 * then keeps only the finite points within the clip bounds, packed at the front of the output.
 * create_point_cloud_filter makes the filter handle that later calls pass in, and point_room sizes
 * the output to one point per pixel. depth_to_points_into checks the decimation, clip range and
 * payload geometry, packs padded or misaligned rows, presets the output to NaN, runs the filter
 * and compacts the survivors. depth_to_points wraps that in a LivePointCloud vector and trims it
 * to the kept count. SDK failures carry sdk_error_text.
 */
#include "app/point_cloud/depth_to_points.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "base/result.h"

namespace live {

namespace pce = shell::point_cloud_error;

// Prefers this thread's SDK error text, and falls back to the numeric status when that text is
// null or empty.
std::string sdk_error_text(kvz_status status) {
  const char* text = kvz_get_last_error();
  if (text != nullptr && text[0] != '\0') return text;
  return fmt::format("SDK status {}", static_cast<int>(status));
}

std::expected<PointCloudFilter, std::string> create_point_cloud_filter(std::uint32_t decimation) {
  kvz_point_cloud_filter_config config{};
  config.struct_size = sizeof(config);
  config.abi_version = 1;
  config.decimation = decimation;
  config.flags = 0;
  config.depth_scale = 1.0f;
  kvz_point_cloud_filter* raw = nullptr;
  const kvz_status status = kvz_point_cloud_filter_create(&config, &raw);
  if (status != KVZ_STATUS_OK) return std::unexpected(sdk_error_text(status));
  // An OK status with a null handle is still a failure, so a returned PointCloudFilter is never
  // null.
  if (raw == nullptr) return std::unexpected(std::string("SDK returned a null point-cloud filter"));
  return PointCloudFilter(raw);
}

// Uses the same geometry test as depth_to_points_into, with a 64-bit product so height times
// stride cannot wrap. For example, 4 × 3 with stride 8 and 24 bytes gives 12; a 23-byte payload
// gives 0.
std::size_t point_room(const DepthMember& depth) {
  const bool rows_fit = depth.stride_bytes >= 2ull * depth.width &&
                        std::uint64_t{depth.height} * depth.stride_bytes == depth.payload.size();
  return rows_fit ? std::size_t{depth.width} * depth.height : 0;
}

std::expected<std::size_t, shell::PointCloudError> depth_to_points_into(const DepthMember& depth,
                                                                        const DepthIntrinsics& intrinsics,
                                                                        std::uint32_t decimation,
                                                                        std::uint32_t minimum_depth_mm,
                                                                        std::uint32_t maximum_depth_mm,
                                                                        kvz_point_cloud_filter* filter,
                                                                        std::span<Point> out) {
  if (decimation != 1 && decimation != 2 && decimation != 4 && decimation != 8)
    return std::unexpected(pce::InvalidDecimation{});
  // A maximum of 0 means no upper bound, so 3000/0 passes while 900/800 is refused.
  if (maximum_depth_mm != 0 && maximum_depth_mm < minimum_depth_mm) return std::unexpected(pce::InvalidClipRange{});
  const std::uint64_t row_bytes = 2ull * depth.width;
  // The payload must hold exactly height rows of stride_bytes. One byte too many fails as surely
  // as one too few, and the intrinsics must describe the same size.
  if (intrinsics.width != depth.width || intrinsics.height != depth.height || depth.stride_bytes < row_bytes ||
      std::uint64_t{depth.height} * depth.stride_bytes != depth.payload.size()) {
    return std::unexpected(pce::PayloadGeometry{});
  }
  const std::size_t count = std::size_t{depth.width} * depth.height;

  // Rows with padding, or a payload not aligned for 16-bit reads, are packed
  // into a copy first.
  std::vector<std::uint16_t> packed;
  const std::uint16_t* values = nullptr;
  // Reading in place needs rows with no padding and a 2-byte-aligned start. Otherwise each row's 2
  // × width bytes are copied and the padding is dropped: with width 4 and stride 12, 8 of every 12
  // bytes are kept.
  const bool in_place = depth.stride_bytes == row_bytes &&
                        reinterpret_cast<std::uintptr_t>(depth.payload.data()) % alignof(std::uint16_t) == 0;
  if (in_place) {
    values = reinterpret_cast<const std::uint16_t*>(depth.payload.data());
  } else {
    packed.resize(count);
    for (std::uint32_t row = 0; row < depth.height; ++row) {
      std::memcpy(packed.data() + std::size_t{row} * depth.width,
                  depth.payload.data() + std::size_t{row} * depth.stride_bytes, row_bytes);
    }
    values = packed.data();
  }
  static_assert(std::endian::native == std::endian::little, "Depth16 is little-endian");

  // point_room returns 0 only when the geometry check above has already failed, so callers that
  // size `out` with it always meet this.
  LQ_INVARIANT(out.size() == count);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Output slots that the filter does not write, or writes as invalid, stay NaN and are dropped by
  // the loop below.
  std::ranges::fill(out, Point{nan, nan, nan});
  kvz_intrinsics k{};
  k.struct_size = sizeof(k);
  k.abi_version = 1;
  k.width = intrinsics.width;
  k.height = intrinsics.height;
  k.fx = intrinsics.fx;
  k.fy = intrinsics.fy;
  k.cx = intrinsics.cx;
  k.cy = intrinsics.cy;
  // `out` goes to the SDK as packed x, y, z floats, which the 12-byte Point layout allows.
  const kvz_status status = kvz_point_cloud_filter_apply(filter, values, count, &k,
                                                         reinterpret_cast<float*>(out.data()), count);
  if (status != KVZ_STATUS_OK) return std::unexpected(pce::Sdk{sdk_error_text(status)});

  // Millimetres become metres to match the points: 600 and 1500 give 0.6 and 1.5.
  const float minimum = minimum_depth_mm != 0 ? static_cast<float>(minimum_depth_mm) / 1000.0f : 0.0f;
  const float maximum = maximum_depth_mm != 0 ? static_cast<float>(maximum_depth_mm) / 1000.0f : 0.0f;
  std::size_t kept = 0;
  // kept never passes the index being read, so writing out[kept] only overwrites points already
  // visited. Both bounds are inclusive. A 1000 mm plane with 500 and 2000 mm pixels and bounds 600
  // to 1500 keeps the 1000s only.
  for (const Point& p : out) {
    if (!std::isfinite(p.z)) continue;
    if (minimum_depth_mm != 0 && !(p.z >= minimum)) continue;
    if (maximum_depth_mm != 0 && !(p.z <= maximum)) continue;
    out[kept++] = p;
  }
  return kept;
}

std::expected<LivePointCloud, shell::PointCloudError> depth_to_points(std::uint64_t frame_set_id,
                                                                      const DepthMember& depth,
                                                                      const DepthIntrinsics& intrinsics,
                                                                      std::uint32_t decimation,
                                                                      std::uint32_t minimum_depth_mm,
                                                                      std::uint32_t maximum_depth_mm,
                                                                      kvz_point_cloud_filter* filter) {
  LivePointCloud cloud;
  cloud.frame_set_id = frame_set_id;
  cloud.decimation = decimation;
  // A bad geometry gives 0 points here, and the call below then fails before the invariant.
  cloud.points.resize(point_room(depth));
  auto kept = depth_to_points_into(depth, intrinsics, decimation, minimum_depth_mm, maximum_depth_mm, filter,
                                   cloud.points);
  if (!kept) return std::unexpected(kept.error());
  // Drops the scratch tail; the vector keeps its capacity.
  cloud.points.resize(*kept);
  return cloud;
}

}  // namespace live
