/*
 * Converts the depth member of the newest frame set into a point cloud or a KVZP payload. Both
 * paths share convert_newest_depth. It first copies the depth member under the newest-frame-set
 * lock. It then converts under the session's filter-cache lock, building a new filter whenever the
 * decimation changes. export_live_point_cloud writes the points as PLY and answers with a small
 * summary.
 */
#include "app/live_session/live_point_cloud.h"

#include <algorithm>

#include "app/point_cloud/point_cloud_payload.h"

namespace live {

namespace {

// The conversions of one depth frame: to points, or straight to the KVZP
// payload.
template <class T>
using Conversion = std::expected<T, shell::PointCloudError> (*)(std::uint64_t, const DepthMember&,
                                                                const DepthIntrinsics&, std::uint32_t, std::uint32_t,
                                                                std::uint32_t, kvz_point_cloud_filter*);

// Finds the request's frame set and its depth member, makes or reuses the
// session's filter for the decimation, and converts under the cache's lock
// (the filter keeps a ray table it writes).
template <class T>
std::expected<T, LiveSessionError> convert_newest_depth(LiveSessionSlot& slot, const PointCloudRequest& request,
                                                        Conversion<T> convert) {
  using namespace shell::live_error;
  // Holding the session reference keeps the session alive even if a stop empties the slot
  // meanwhile.
  auto session = current_live_session(slot, request.session_id);
  if (!session) return std::unexpected(session.error());
  // A session without depth intrinsics cannot produce points at all.
  if (!(*session)->depth_intrinsics) return std::unexpected(PointCloudUnavailable{});
  FrameSetMember depth;
  std::uint64_t frame_set_id = 0;
  {
    auto newest = (*session)->shared->newest_frame_set.lock();
    if (!newest) return std::unexpected(StateLock{});
    // The request's id is compared as decimal text, so a newer published set turns an older id
    // into FrameSetReplaced.
    if (!(*newest)->has_value() || id_text((**newest)->frame_set_id) != request.frame_set_id) {
      return std::unexpected(FrameSetReplaced{});
    }
    const auto& members = (**newest)->members;
    const auto found = std::ranges::find_if(members, [](const FrameSetMember& m) {
      return m.stream_id == kDepthStream && m.format_id == KVZ_PIXEL_FORMAT_DEPTH16_LE;
    });
    if (found == members.end()) return std::unexpected(PointCloudUnavailable{});
    // The member is copied so the frame-set lock is released before the slow conversion. The
    // acquisition thread can then publish again without waiting.
    depth = *found;
    frame_set_id = (**newest)->frame_set_id;
  }
  auto cache = (*session)->point_cloud_filter.lock();
  if (!cache) return std::unexpected(StateLock{});
  // If decimation 2 is followed by 4, a new filter replaces the cached one. A repeat of 4 reuses
  // it.
  if (!(*cache)->filter || (*cache)->decimation != request.decimation) {
    auto filter = create_point_cloud_filter(request.decimation);
    if (!filter) return std::unexpected(PointCloud{shell::point_cloud_error::Sdk{filter.error()}});
    **cache = PointCloudFilterCache{std::move(*filter), request.decimation};
  }
  // The span views the local copy, which outlives the conversion call.
  const DepthMember member{std::as_bytes(std::span(depth.payload)), depth.width, depth.height, depth.stride_bytes};
  auto converted = convert(frame_set_id, member, *(*session)->depth_intrinsics, request.decimation,
                           request.minimum_depth_mm, request.maximum_depth_mm, (*cache)->filter.get());
  // Conversion failures are wrapped as PointCloud errors, and filter creation failures as Sdk
  // ones.
  if (!converted) return std::unexpected(PointCloud{converted.error()});
  return std::move(*converted);
}

}  // namespace

std::expected<LivePointCloud, LiveSessionError> live_point_cloud(LiveSessionSlot& slot,
                                                                 const PointCloudRequest& request) {
  // The conversion produces the point list.
  return convert_newest_depth<LivePointCloud>(slot, request, depth_to_points);
}

std::expected<Bytes, LiveSessionError> live_point_cloud_payload(LiveSessionSlot& slot,
                                                                const PointCloudRequest& request) {
  // The conversion produces the encoded payload directly, without an intermediate point list.
  return convert_newest_depth<Bytes>(slot, request, depth_to_point_cloud_payload);
}

std::expected<base::json::Ordered, shell::CommandError> export_live_point_cloud(LiveSessionSlot& slot,
                                                                                const PointCloudRequest& request,
                                                                                const std::string& path) {
  auto cloud = live_point_cloud(slot, request);
  // Session errors and write errors map to separate command errors.
  if (!cloud) return std::unexpected(shell::live_session_command_error(cloud.error()));
  if (auto written = export_point_cloud_ply(*cloud, path); !written) {
    return std::unexpected(shell::point_cloud_command_error(written.error()));
  }
  base::json::Ordered out = base::json::Ordered::object();
  // The id is returned as decimal text, the same form requests compare against.
  out["frameSetId"] = id_text(cloud->frame_set_id);
  out["path"] = path;
  out["pointCount"] = static_cast<std::uint64_t>(cloud->points.size());
  out["unit"] = "metres";
  out["coordinateSystem"] = "+X right, +Y down, +Z forward";
  return out;
}

}  // namespace live
