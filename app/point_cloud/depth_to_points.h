#pragma once
// Depth16 to points in metres through the SDK's point-cloud filter: what the
// live point-cloud pane, its PLY export and the recorder share.

#include <kvz/kvz.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/point_cloud/depth_intrinsics.h"
#include "app/shell/live_session_error.h"

namespace live {

struct Point {
  float x, y, z;  // metres; +X right, +Y down, +Z forward
};
static_assert(sizeof(Point) == 12);

struct LivePointCloud {
  std::vector<Point> points;
  std::uint64_t frame_set_id = 0;
  std::uint32_t decimation = 1;
};

struct PointCloudFilterDeleter {
  void operator()(kvz_point_cloud_filter* filter) const { kvz_point_cloud_filter_destroy(filter); }
};
// Owns an SDK point-cloud filter; the filter keeps its ray table between
// calls, so one is made per decimation and reused.
using PointCloudFilter = std::unique_ptr<kvz_point_cloud_filter, PointCloudFilterDeleter>;

// The SDK's last-error text of this thread, or "SDK status {}".
std::string sdk_error_text(kvz_status status);

// decimation as given, flags 0 (invalid and skipped pixels give NaN points),
// depth scale 1 mm. Fails with the SDK's text, or "SDK returned a null
// point-cloud filter".
std::expected<PointCloudFilter, std::string> create_point_cloud_filter(std::uint32_t decimation);

struct DepthMember {
  std::span<const std::byte> payload;  // little-endian u16 millimetres, rows of stride_bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride_bytes = 0;
};

// The room depth_to_points_into needs: one point a pixel, or none when the
// payload does not hold its rows of stride_bytes (the call then fails
// before writing anything).
std::size_t point_room(const DepthMember& depth);

// Converts into `out` (point_room(depth) points) and answers how many valid
// points it left at its front, in the order and with the bounds of
// depth_to_points; the rest of `out` is scratch. Lets a caller convert
// straight into the buffer it sends on.
std::expected<std::size_t, shell::PointCloudError> depth_to_points_into(const DepthMember& depth,
                                                                        const DepthIntrinsics& intrinsics,
                                                                        std::uint32_t decimation,
                                                                        std::uint32_t minimum_depth_mm,
                                                                        std::uint32_t maximum_depth_mm,
                                                                        kvz_point_cloud_filter* filter,
                                                                        std::span<Point> out);

// The valid points of one depth frame, in pixel order: finite, and within
// [minimum, maximum] millimetres where those are non-zero.
std::expected<LivePointCloud, shell::PointCloudError> depth_to_points(std::uint64_t frame_set_id,
                                                                      const DepthMember& depth,
                                                                      const DepthIntrinsics& intrinsics,
                                                                      std::uint32_t decimation,
                                                                      std::uint32_t minimum_depth_mm,
                                                                      std::uint32_t maximum_depth_mm,
                                                                      kvz_point_cloud_filter* filter);

}  // namespace live
