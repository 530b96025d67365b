#pragma once
// The KVZP payload the page draws and the PLY file a user keeps, both from
// one LivePointCloud.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/point_cloud/depth_to_points.h"
#include "base/atomic_file.h"

namespace live {

inline constexpr std::size_t kKvzpHeaderSize = 32;

// "KVZP", version 1, header 32, frameSetId, counts, decimation, stride 12,
// then the points; Overflow past 2^32 - 1 points.
std::expected<std::vector<std::uint8_t>, shell::PointCloudError> encode_point_cloud_payload(const LivePointCloud& cloud);

// The KVZP payload of one depth frame's cloud (depth_to_points' points and
// failures), the points converted straight into the payload after its
// header: no second copy of up to 12 MB.
std::expected<std::vector<std::uint8_t>, shell::PointCloudError> depth_to_point_cloud_payload(
    std::uint64_t frame_set_id, const DepthMember& depth, const DepthIntrinsics& intrinsics, std::uint32_t decimation,
    std::uint32_t minimum_depth_mm, std::uint32_t maximum_depth_mm, kvz_point_cloud_filter* filter);

// The nine header lines of the PLY file.
std::string ply_header(const LivePointCloud& cloud);

// Writes the cloud as a new PLY file at `path` through "{name}.part";
// never replaces a file that exists. `ops` is a test seam.
std::expected<void, shell::PointCloudError> export_point_cloud_ply(const LivePointCloud& cloud,
                                                                   const std::string& path,
                                                                   const base::FileOps* ops = nullptr);

}  // namespace live
