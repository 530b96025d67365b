#pragma once
// The point cloud of the newest frame set's depth member, through the
// session's cached SDK filter; the KVZP bytes and the PLY export on top.

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/live_session/live_session.h"
#include "app/point_cloud/depth_to_points.h"
#include "base/json.h"

namespace live {

struct PointCloudRequest {
  std::string_view session_id;
  std::string_view frame_set_id;
  std::uint32_t decimation = 1;
  std::uint32_t minimum_depth_mm = 0;
  std::uint32_t maximum_depth_mm = 0;
};

std::expected<LivePointCloud, LiveSessionError> live_point_cloud(LiveSessionSlot& slot,
                                                                 const PointCloudRequest& request);

// The KVZP payload of live_point_cloud.
std::expected<Bytes, LiveSessionError> live_point_cloud_payload(LiveSessionSlot& slot,
                                                                const PointCloudRequest& request);

// The PointCloudExportResult of a new PLY file at `path`.
std::expected<base::json::Ordered, shell::CommandError> export_live_point_cloud(LiveSessionSlot& slot,
                                                                                const PointCloudRequest& request,
                                                                                const std::string& path);

}  // namespace live
