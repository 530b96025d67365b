// The point-cloud filter: a per-pixel ray table kept between calls, so a
// live stream with fixed intrinsics pays two multiplies per point instead of
// two divisions, and a decimation step that thins the cloud in place.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "abi/boundary.h"
#include "point_cloud/geometry.h"

namespace kvz {

// The direction of one pixel's ray at unit depth.
struct Ray {
  float x, y;
};

}  // namespace kvz

// Each filter has its own state. config is copied at creation, and apply builds the ray table
// lazily for the intrinsics it last saw, reusing it while they stay the same.
struct kvz_point_cloud_filter {
  kvz_point_cloud_filter_config config;
  kvz_intrinsics intrinsics;  // of the last apply; zero while there is no table
  std::unique_ptr<kvz::Ray[]> rays;
  // True only after build_rays has finished. Every path that drops the table clears this flag
  // along with rays and intrinsics.
  bool rays_valid;
};

namespace kvz {
namespace {

constexpr BoundaryTexts kCreateTexts{.unknown_exception_text = "unknown error while creating point-cloud filter"};
constexpr BoundaryTexts kApplyTexts{.unknown_exception_text = "unknown error while filtering point cloud"};

// decimation 0 is refused because apply takes row and column indices modulo it. flags must not
// exceed the value of KVZ_POINT_CLOUD_ZERO_INVALID.
bool config_ok(const kvz_point_cloud_filter_config* config) noexcept {
  return header_ok(config) && config->decimation != 0 && config->flags <= KVZ_POINT_CLOUD_ZERO_INVALID &&
         std::isfinite(config->depth_scale) && config->depth_scale > 0.0f;
}

// *out is nulled before the config is checked, so every later failure leaves the caller with a
// null handle.
kvz_status point_cloud_filter_create(const kvz_point_cloud_filter_config* config, kvz_point_cloud_filter** out) {
  if (out == nullptr) return fail(KVZ_STATUS_INVALID_ARGUMENT, "output point-cloud filter is null");
  *out = nullptr;
  if (!config_ok(config)) return fail(KVZ_STATUS_INVALID_ARGUMENT, "point-cloud filter configuration is invalid");
  auto* filter = new (std::nothrow) kvz_point_cloud_filter{};
  if (filter == nullptr) return fail(KVZ_STATUS_INTERNAL_ERROR, "failed to allocate point-cloud filter");
  std::memcpy(&filter->config, config, sizeof filter->config);
  *out = filter;
  return KVZ_STATUS_OK;
}

// Exact float equality is enough because intrinsics reaching apply are finite; any change, however
// small, rebuilds the table.
bool same_camera(const kvz_intrinsics& a, const kvz_intrinsics& b) noexcept {
  return a.width == b.width && a.height == b.height && a.fx == b.fx && a.fy == b.fy && a.cx == b.cx &&
         a.cy == b.cy;
}

void forget_rays(kvz_point_cloud_filter& filter) noexcept {
  filter.rays.reset();
  filter.rays_valid = false;
  std::memset(&filter.intrinsics, 0, sizeof filter.intrinsics);
}

// Rebuilds the table for new intrinsics. Each row repeats the first row's
// x directions, so a column's division is done once per table.
kvz_status build_rays(kvz_point_cloud_filter& filter, const kvz_intrinsics& intrinsics) {
  // The old table is dropped first, so an allocation failure leaves the filter with no table and
  // the next apply tries again.
  forget_rays(filter);
  const uint64_t width = intrinsics.width;
  const uint64_t height = intrinsics.height;
  std::unique_ptr<Ray[]> rays(new (std::nothrow) Ray[width * height]);
  if (!rays) return fail(KVZ_STATUS_INTERNAL_ERROR, "failed to allocate point-cloud ray table");
  std::unique_ptr<float[]> column_x(new (std::nothrow) float[width]);
  if (!column_x) return fail(KVZ_STATUS_INTERNAL_ERROR, "failed to allocate point-cloud ray table");
  // Each column's x is divided once here and each row's y once below. A 1280x720 table therefore
  // costs 2000 divisions instead of about 1.8 million.
  for (uint64_t u = 0; u < width; ++u) column_x[u] = (static_cast<float>(u) - intrinsics.cx) / intrinsics.fx;
  for (uint64_t v = 0; v < height; ++v) {
    const float row_y = (static_cast<float>(v) - intrinsics.cy) / intrinsics.fy;
    Ray* row = rays.get() + v * width;
    for (uint64_t u = 0; u < width; ++u) row[u] = {column_x[u], row_y};
  }
  // The table and its intrinsics are committed only once the table is complete, with rays_valid
  // set last.
  filter.rays = std::move(rays);
  std::memcpy(&filter.intrinsics, &intrinsics, sizeof filter.intrinsics);
  filter.rays_valid = true;
  return KVZ_STATUS_OK;
}

struct Point {
  float x, y, z;
};

void write_row(const uint16_t* depth, const Ray* rays, uint64_t width, uint32_t step, float metres_per_unit,
               Point marker, Point* out) {
  // With step 1 no column is skipped, so the modulo test is left out of the common path.
  if (step == 1) {
    for (uint64_t u = 0; u < width; ++u) {
      const uint16_t d = depth[u];
      const float z = static_cast<float>(d) * metres_per_unit;
      out[u] = measured_depth(d) ? Point{rays[u].x * z, rays[u].y * z, z} : marker;
    }
    return;
  }
  for (uint64_t u = 0; u < width; ++u) {
    const uint16_t d = depth[u];
    const float z = static_cast<float>(d) * metres_per_unit;
    // Columns not divisible by step get the marker even when measured. z is computed for every
    // pixel but used only for kept, measured ones.
    out[u] = measured_depth(d) && u % step == 0 ? Point{rays[u].x * z, rays[u].y * z, z} : marker;
  }
}

kvz_status point_cloud_filter_apply(kvz_point_cloud_filter* filter, const uint16_t* depth, size_t count,
                                    const kvz_intrinsics* intrinsics, float* points, size_t point_capacity) {
  if (depth == nullptr || points == nullptr || filter == nullptr || !intrinsics_valid(intrinsics) ||
      count != uint64_t{intrinsics->width} * intrinsics->height || point_capacity < count) {
    return fail(KVZ_STATUS_INVALID_ARGUMENT, "point-cloud filter buffers do not match the intrinsics geometry");
  }
  // The table is rebuilt on the first apply, after a reset, and whenever the intrinsics differ
  // from the last call's.
  if (!filter->rays_valid || !same_camera(filter->intrinsics, *intrinsics)) {
    if (const kvz_status status = build_rays(*filter, *intrinsics); status != KVZ_STATUS_OK) return status;
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Dropped and unmeasured pixels get the same marker: all zeros with
  // KVZ_POINT_CLOUD_ZERO_INVALID, NaN otherwise.
  const Point marker = filter->config.flags & KVZ_POINT_CLOUD_ZERO_INVALID ? Point{0, 0, 0} : Point{nan, nan, nan};
  // depth_scale multiplies the one-shot cloud's 0.001 factor. A depth_scale of 0.25 and a raw
  // value of 4000 give z 1.0.
  const float metres_per_unit = filter->config.depth_scale * 0.001f;
  const uint32_t step = filter->config.decimation;
  const uint64_t width = intrinsics->width;
  // Point must be exactly three packed floats so the caller's float array can be written through
  // Point pointers.
  static_assert(sizeof(Point) == 3 * sizeof(float));
  auto* out = reinterpret_cast<Point*>(points);
  for (uint64_t v = 0; v < intrinsics->height; ++v) {
    Point* out_row = out + v * width;
    // The output keeps its full size, with each kept point at its own pixel position. With
    // decimation 2, only pixels whose row and column are both even carry points.
    if (v % step != 0) {
      for (uint64_t u = 0; u < width; ++u) out_row[u] = marker;
      continue;
    }
    write_row(depth + v * width, filter->rays.get() + v * width, width, step, metres_per_unit, marker, out_row);
  }
  return KVZ_STATUS_OK;
}

}  // namespace
}  // namespace kvz

extern "C" {

kvz_status kvz_point_cloud_filter_create(const kvz_point_cloud_filter_config* config,
                                         kvz_point_cloud_filter** out) noexcept {
  return kvz::at_boundary([&] { return kvz::point_cloud_filter_create(config, out); }, kvz::kCreateTexts);
}

kvz_status kvz_point_cloud_filter_apply(kvz_point_cloud_filter* filter, const uint16_t* depth, size_t count,
                                        const kvz_intrinsics* intrinsics, float* points,
                                        size_t point_capacity) noexcept {
  return kvz::at_boundary(
      [&] { return kvz::point_cloud_filter_apply(filter, depth, count, intrinsics, points, point_capacity); },
      kvz::kApplyTexts);
}

// Only the table is dropped; the configuration stays, and the next apply rebuilds the table.
void kvz_point_cloud_filter_reset(kvz_point_cloud_filter* filter) noexcept {
  if (filter != nullptr) kvz::forget_rays(*filter);
}

void kvz_point_cloud_filter_destroy(kvz_point_cloud_filter* filter) noexcept { delete filter; }

}  // extern "C"
