/*
 * Encodes point clouds in two forms: a KVZP payload, which is a 32-byte little-endian header
 * followed by raw 12-byte points, and a binary PLY file. A KVZP payload is built either from an
 * existing LivePointCloud or by converting depth straight into the buffer behind the header.
 * put_header serves both KVZP paths, and point_bytes supplies the raw floats to both KVZP and PLY.
 * The PLY export refuses any existing output or part file and writes through base::AtomicFile,
 * mapping its error kinds to OutputExists or Io.
 */
#include "app/point_cloud/point_cloud_payload.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace live {
namespace {

using namespace shell::point_cloud_error;

// Writes the low `bytes` bytes of value, least significant first: 0x0102 in 2 bytes gives 02 01.
void put_le(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t valid_points(std::span<const Point> points) {
  std::uint32_t valid = 0;
  // The bools add as 0 or 1, counting points with all three coordinates finite.
  for (const Point& p : points) valid += std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
  return valid;
}

// The points as little-endian floats, straight from memory on this host.
std::span<const std::byte> point_bytes(const LivePointCloud& cloud) {
  static_assert(std::endian::native == std::endian::little);
  return std::as_bytes(std::span(cloud.points));
}

shell::PointCloudError io(const base::AtomicWriteError& error) { return Io{error.message}; }

// The layout is magic at 0, version (u16) at 4, header size (u16) at 6, frame set id (u64) at 8,
// then four u32 fields: point count at 16, valid count at 20, decimation at 24 and stride at 28.
// The point count is cut to 4 bytes, so callers check it fits first.
void put_header(std::uint8_t* out, std::uint64_t frame_set_id, std::span<const Point> points, std::uint32_t decimation) {
  std::memcpy(out, "KVZP", 4);
  put_le(out + 4, 1, 2);
  put_le(out + 6, kKvzpHeaderSize, 2);
  put_le(out + 8, frame_set_id, 8);
  put_le(out + 16, points.size(), 4);
  put_le(out + 20, valid_points(points), 4);
  put_le(out + 24, decimation, 4);
  put_le(out + 28, sizeof(Point), 4);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, shell::PointCloudError> encode_point_cloud_payload(const LivePointCloud& cloud) {
  // Checked before any bytes are written, so the 4-byte count fields cannot truncate.
  if (cloud.points.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Overflow{});
  // The size is 32 + 12n bytes, so 2 points give 56 bytes.
  std::vector<std::uint8_t> out(kKvzpHeaderSize + sizeof(Point) * cloud.points.size());
  put_header(out.data(), cloud.frame_set_id, cloud.points, cloud.decimation);
  const auto points = point_bytes(cloud);
  // Skipping the empty case avoids memcpy from a possibly null data pointer.
  if (!points.empty()) std::memcpy(out.data() + kKvzpHeaderSize, points.data(), points.size());
  return out;
}

std::expected<std::vector<std::uint8_t>, shell::PointCloudError> depth_to_point_cloud_payload(
    std::uint64_t frame_set_id, const DepthMember& depth, const DepthIntrinsics& intrinsics, std::uint32_t decimation,
    std::uint32_t minimum_depth_mm, std::uint32_t maximum_depth_mm, kvz_point_cloud_filter* filter) {
  // Geometry that does not fit gives room 0, so the buffer is just the header and the conversion
  // below fails without writing.
  const std::size_t room = point_room(depth);
  std::vector<std::uint8_t> out(kKvzpHeaderSize + sizeof(Point) * room);
  // Vector storage is aligned for any scalar and the header is 32 bytes, so
  // the points that follow it are aligned for their floats.
  static_assert(kKvzpHeaderSize % alignof(Point) == 0);
  const std::span<Point> points(reinterpret_cast<Point*>(out.data() + kKvzpHeaderSize), room);
  auto kept = depth_to_points_into(depth, intrinsics, decimation, minimum_depth_mm, maximum_depth_mm, filter, points);
  if (!kept) return std::unexpected(kept.error());
  if (*kept > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Overflow{});
  // The header is written after conversion so its counts describe only the kept points, not the
  // room.
  put_header(out.data(), frame_set_id, points.first(*kept), decimation);
  // Only shrinks, so the kept points at the front are untouched.
  out.resize(kKvzpHeaderSize + sizeof(Point) * *kept);
  // A decimated or clipped cloud gives back the room it did not use; that
  // copy is at most half the room, and a full cloud keeps its buffer.
  if (out.capacity() > 2 * out.size()) out.shrink_to_fit();
  return out;
}

// The vertex count is every point in the cloud, matching the body point_bytes writes.
std::string ply_header(const LivePointCloud& cloud) {
  return fmt::format(
      "ply\nformat binary_little_endian 1.0\ncomment lumiquart_r7x2 frame_set_id {}\n"
      "comment units metres; camera coordinates +X right +Y down +Z forward\nelement vertex {}\n"
      "property float x\nproperty float y\nproperty float z\nend_header\n",
      cloud.frame_set_id, cloud.points.size());
}

std::expected<void, shell::PointCloudError> export_point_cloud_ply(const LivePointCloud& cloud,
                                                                   const std::string& path,
                                                                   const base::FileOps* ops) {
  // A NUL would end the C path early and name another file.
  if (path.find('\0') != std::string::npos) return std::unexpected(Io{"the path holds a NUL byte"});
  const std::filesystem::path output(path);
  // A path ending in a separator, such as "dir/", has no filename and is refused as Io.
  if (!output.has_filename()) return std::unexpected(Io{fmt::format("the path {} names no file", path)});
  struct stat info{};
  // Refuses any existing entry up front. A file that appears later is caught as final_exists at
  // commit.
  if (::stat(path.c_str(), &info) == 0) return std::unexpected(OutputExists{path});
  // The part file sits beside the output, in the same directory.
  const std::string part_name = fmt::format("{}.part", output.filename().string());
  const std::filesystem::path part = output.parent_path() / part_name;
  auto file = base::AtomicFile::create(
      output, base::AtomicWriteOptions{.temporary_name = part_name, .mode = 0666, .ops = ops});
  if (!file) {
    // A leftover part file is reported under its own path and left in place.
    if (file.error().kind == base::AtomicWriteError::Kind::temporary_exists) {
      return std::unexpected(OutputExists{part.string()});
    }
    if (file.error().kind == base::AtomicWriteError::Kind::final_exists) return std::unexpected(OutputExists{path});
    return std::unexpected(io(file.error()));
  }
  if (auto ok = file->write(ply_header(cloud)); !ok) return std::unexpected(io(ok.error()));
  if (auto ok = file->write(point_bytes(cloud)); !ok) return std::unexpected(io(ok.error()));
  // final_exists means the output appeared during the write. A failed directory sync still leaves
  // the renamed file, so it is only logged and the export succeeds. Any other error is Io.
  if (auto ok = file->commit(); !ok) {
    using Kind = base::AtomicWriteError::Kind;
    if (ok.error().kind == Kind::final_exists) return std::unexpected(OutputExists{path});
    if (ok.error().kind != Kind::directory_sync_failed) return std::unexpected(io(ok.error()));
    // The file stands complete; only its durability is in doubt.
    std::fprintf(stderr, "[point-cloud] %s\n", ok.error().message.c_str());
  }
  return {};
}

}  // namespace live
