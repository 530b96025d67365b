// Intrinsics adjustment, the one-shot point cloud and the point-cloud filter
// with its ray table.
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "sdk/tests/kvz_test_support.h"

namespace kvz {
namespace {

using testing::expect_all_refused;
using testing::fails_with;
using testing::make_intrinsics;

struct Point {
  float x, y, z;
};

// A point counts as unmeasured only when all three coordinates are NaN, the marker
// kvz_point_cloud_generate writes for depth 0 and 65535.
bool is_nan_point(const float* p) { return std::isnan(p[0]) && std::isnan(p[1]) && std::isnan(p[2]); }
// Used with flags 1, where dropped pixels come out as (0, 0, 0); a kept point always has a
// positive z, so an all-zero point is always a dropped one.
bool is_zero_point(const float* p) { return p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f; }

TEST(IntrinsicsAdjust, WholeImageAtTheSameSizeIsUnchanged) {
  const kvz_intrinsics in = make_intrinsics(640, 480, 615.5f, 614.25f, 321.75f, 238.5f);
  kvz_intrinsics out = make_intrinsics(0, 0, 0, 0, 0, 0);
  // Cropping the whole 640x480 image to 640x480 scales by 1 and shifts by 0, so the output must
  // match the input byte for byte, header fields included.
  ASSERT_EQ(kvz_intrinsics_adjust(&in, 0, 0, 640, 480, 640, 480, &out), KVZ_STATUS_OK);
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
}

// Crop at (40, 30) of size 400x300, scaled to 200x150, halves both axes: fx 600 x 0.5 = 300, fy
// 500 x 0.5 = 250, cx (320 - 40) x 0.5 = 140, cy (240 - 30) x 0.5 = 105.
TEST(IntrinsicsAdjust, CropsAndScales) {
  const kvz_intrinsics in = make_intrinsics(640, 480, 600.0f, 500.0f, 320.0f, 240.0f);
  // A caller record larger than ours keeps its size and its tail.
  struct {
    kvz_intrinsics record;
    uint32_t tail;
  } out{make_intrinsics(0, 0, 0, 0, 0, 0), 0xA5A5A5A5};
  // The output's struct_size is larger than kvz_intrinsics, so the checks below show that adjust
  // keeps the caller's size and writes no byte of the tail.
  out.record.struct_size = sizeof out;
  ASSERT_EQ(kvz_intrinsics_adjust(&in, 40, 30, 400, 300, 200, 150, &out.record), KVZ_STATUS_OK);
  EXPECT_EQ(out.record.struct_size, sizeof out);
  EXPECT_EQ(out.record.abi_version, 1u);
  EXPECT_EQ(out.record.width, 200u);
  EXPECT_EQ(out.record.height, 150u);
  EXPECT_FLOAT_EQ(out.record.fx, 300.0f);
  EXPECT_FLOAT_EQ(out.record.fy, 250.0f);
  EXPECT_FLOAT_EQ(out.record.cx, 140.0f);
  EXPECT_FLOAT_EQ(out.record.cy, 105.0f);
  EXPECT_EQ(out.tail, 0xA5A5A5A5u);
  // The output may be the input itself.
  kvz_intrinsics same = in;
  // Input and output are the same record here. The right half (x from 320, width 320) is stretched
  // to 640x960, which doubles both axes: cx becomes (320 - 320) x 2 = 0 and fx becomes 600 x 2 =
  // 1200.
  ASSERT_EQ(kvz_intrinsics_adjust(&same, 320, 0, 320, 480, 640, 960, &same), KVZ_STATUS_OK);
  EXPECT_FLOAT_EQ(same.cx, 0.0f);
  EXPECT_FLOAT_EQ(same.fx, 1200.0f);
}

TEST(IntrinsicsAdjust, RefusesInvalidInputsAndGeometry) {
  const kvz_intrinsics in = make_intrinsics(640, 480, 600.0f, 500.0f, 320.0f, 240.0f);
  kvz_intrinsics out = make_intrinsics(0, 0, 0, 0, 0, 0);
  // Taken before any refused call, so the final memcmp shows that no refusal writes to out.
  const kvz_intrinsics before = out;
  auto bad_input = [&](auto change) {
    kvz_intrinsics copy = in;
    change(copy);
    return kvz_intrinsics_adjust(&copy, 0, 0, 640, 480, 640, 480, &out);
  };
  // Only a copy of out is changed, so out itself stays equal to before for the check at the end.
  auto bad_output = [&](auto change) {
    kvz_intrinsics copy = out;
    change(copy);
    return kvz_intrinsics_adjust(&in, 0, 0, 640, 480, 640, 480, &copy);
  };
  const char* geometry = "intrinsics crop/output geometry is invalid";
  const char* output = "intrinsics output is null, too small, or uses an unsupported ABI version";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Cases where x + width overflows: 50 + 600 = 650 > 640 and 0 + 1 + 480 = 481 > 480 in y. In 32
  // bits, 0xFFFFFFFF + 2 wraps to 1, so a check on the plain sum would take it as inside the
  // image.
  expect_all_refused({
      {"null input", [&] { return kvz_intrinsics_adjust(nullptr, 0, 0, 1, 1, 1, 1, &out); }, 1, geometry},
      {"input short header", [&] { return bad_input([](auto& i) { i.struct_size = 31; }); }, 1, geometry},
      {"input width 0", [&] { return bad_input([](auto& i) { i.width = 0; }); }, 1, geometry},
      {"fx 0", [&] { return bad_input([](auto& i) { i.fx = 0.0f; }); }, 1, geometry},
      {"fy negative", [&] { return bad_input([](auto& i) { i.fy = -1.0f; }); }, 1, geometry},
      {"cx NaN", [&] { return bad_input([&](auto& i) { i.cx = nan; }); }, 1, geometry},
      {"cy infinite", [&] { return bad_input([&](auto& i) { i.cy = inf; }); }, 1, geometry},
      {"null output", [&] { return kvz_intrinsics_adjust(&in, 0, 0, 640, 480, 640, 480, nullptr); }, 1, output},
      {"output version 2", [&] { return bad_output([](auto& o) { o.abi_version = 2; }); }, 1, output},
      {"output short", [&] { return bad_output([](auto& o) { o.struct_size = 31; }); }, 1, output},
      {"crop past the right edge", [&] { return kvz_intrinsics_adjust(&in, 50, 0, 600, 480, 600, 480, &out); }, 1,
       geometry},
      {"crop past the bottom", [&] { return kvz_intrinsics_adjust(&in, 0, 1, 640, 480, 640, 480, &out); }, 1,
       geometry},
      {"crop sum wraps", [&] { return kvz_intrinsics_adjust(&in, 0xFFFFFFFF, 0, 2, 480, 640, 480, &out); }, 1,
       geometry},
      {"empty crop", [&] { return kvz_intrinsics_adjust(&in, 0, 0, 0, 480, 640, 480, &out); }, 1, geometry},
      {"empty output", [&] { return kvz_intrinsics_adjust(&in, 0, 0, 640, 480, 640, 0, &out); }, 1, geometry},
  });
  // The comparison covers the whole record, so a partial write before a refusal would also fail
  // it.
  EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
}

TEST(PointCloudGenerate, ProjectsMeasuredPixelsAndMarksTheRest) {
  // A 3x2 image with fx 2, fy 4, cx 1, cy 0.5. Depth values are in millimetres, so 1000 gives z =
  // 1.0 and 65534 gives 65.534.
  const kvz_intrinsics k = make_intrinsics(3, 2, 2.0f, 4.0f, 1.0f, 0.5f);
  const uint16_t depth[] = {1000, 0, 2000, 65535, 500, 65534};
  // One float past the six points is preset to -7 and must still hold it afterwards, so a write
  // past the given capacity would be caught.
  std::vector<float> points(6 * 3 + 1, -7.0f);
  ASSERT_EQ(kvz_point_cloud_generate(depth, 6, &k, points.data(), 6), KVZ_STATUS_OK);
  auto at = [&](size_t i) { return points.data() + i * 3; };
  EXPECT_FLOAT_EQ(at(0)[0], -0.5f);  // (0 - 1) * 1.0 / 2
  EXPECT_FLOAT_EQ(at(0)[1], -0.125f);  // (0 - 0.5) * 1.0 / 4
  EXPECT_FLOAT_EQ(at(0)[2], 1.0f);
  EXPECT_TRUE(is_nan_point(at(1)));
  // Pixel 2 is u = 2, v = 0 with z = 2.0, so x = (2 - 1) x 2.0 / 2 = 1.0.
  EXPECT_FLOAT_EQ(at(2)[0], 1.0f);
  EXPECT_TRUE(is_nan_point(at(3))) << "65535 is not a measurement";
  // Pixel 4 is u = 1, v = 1 with z = 0.5, so x = (1 - 1) = 0 and y = (1 - 0.5) x 0.5 / 4 = 0.0625.
  EXPECT_FLOAT_EQ(at(4)[0], 0.0f);
  EXPECT_FLOAT_EQ(at(4)[1], 0.0625f);
  EXPECT_FLOAT_EQ(at(5)[2], 65.534f);
  EXPECT_EQ(points[18], -7.0f);

  const char* text = "point-cloud buffers do not match the camera intrinsics geometry";
  float* p = points.data();
  expect_all_refused({
      {"null depth", [&] { return kvz_point_cloud_generate(nullptr, 6, &k, p, 6); }, 1, text},
      {"null points", [&] { return kvz_point_cloud_generate(depth, 6, &k, nullptr, 6); }, 1, text},
      {"null intrinsics", [&] { return kvz_point_cloud_generate(depth, 6, nullptr, p, 6); }, 1, text},
      {"count", [&] { return kvz_point_cloud_generate(depth, 5, &k, p, 6); }, 1, text},
      {"capacity", [&] { return kvz_point_cloud_generate(depth, 6, &k, p, 5); }, 1, text},
  });
}

kvz_point_cloud_filter_config filter_config(uint32_t decimation, uint32_t flags, float depth_scale) {
  // The aggregate is filled in field order: struct_size, abi_version, decimation, flags,
  // depth_scale.
  return {sizeof(kvz_point_cloud_filter_config), KVZ_ABI_VERSION, decimation, flags, depth_scale};
}

class PointCloudFilter : public ::testing::Test {
 protected:
  // Destroys any previous filter first, so one test can build a new filter per case. The pointer
  // is nulled before create, so the destructor never destroys a handle twice.
  void make(const kvz_point_cloud_filter_config& c) {
    kvz_point_cloud_filter_destroy(filter_);
    filter_ = nullptr;
    ASSERT_EQ(kvz_point_cloud_filter_create(&c, &filter_), KVZ_STATUS_OK) << kvz_get_last_error();
  }
  ~PointCloudFilter() override { kvz_point_cloud_filter_destroy(filter_); }
  kvz_point_cloud_filter* filter_ = nullptr;
};

// What the filter must produce, from its definition.
std::vector<float> expected_points(const std::vector<uint16_t>& depth, const kvz_intrinsics& k,
                                   uint32_t decimation, bool zero_marker, float depth_scale) {
  // flags 1 selects the zero marker and anything else selects NaN, as
  // MatchesTheDefinitionForEachDecimationAndMarker passes c.flags == 1.
  const float marker = zero_marker ? 0.0f : std::numeric_limits<float>::quiet_NaN();
  std::vector<float> points;
  for (uint32_t v = 0; v < k.height; ++v) {
    for (uint32_t u = 0; u < k.width; ++u) {
      const uint16_t d = depth[v * k.width + u];
      // Every pixel keeps its slot in the output. Unmeasured depths and pixels off the decimation
      // grid get the marker, so point i always belongs to pixel i.
      if (d == 0 || d == 65535 || u % decimation != 0 || v % decimation != 0) {
        points.insert(points.end(), {marker, marker, marker});
        continue;
      }
      // The checks compare the library's floats exactly, so the factor is grouped as depth_scale x
      // 0.001 first and z is computed before the ray products. A different order can round
      // differently.
      const float z = static_cast<float>(d) * (depth_scale * 0.001f);
      const float rx = (static_cast<float>(u) - k.cx) / k.fx;
      const float ry = (static_cast<float>(v) - k.cy) / k.fy;
      points.insert(points.end(), {rx * z, ry * z, z});
    }
  }
  return points;
}

void expect_same_points(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // NaN never equals itself, so marker slots are checked with isnan. Every other value must
    // match bit for bit.
    if (std::isnan(want[i])) {
      ASSERT_TRUE(std::isnan(got[i])) << i;
    } else {
      ASSERT_EQ(got[i], want[i]) << i;
    }
  }
}

TEST_F(PointCloudFilter, MatchesTheDefinitionForEachDecimationAndMarker) {
  // 37x11 is odd in both directions, so decimations 2, 3 and 4 leave a partial last row and
  // column. Decimation 50 is wider than the image, so only pixel (0, 0) can be kept.
  const kvz_intrinsics k = make_intrinsics(37, 11, 30.5f, 31.25f, 18.2f, 5.7f);
  const std::vector<uint16_t> depth = testing::random_depth(37 * 11, 9);
  struct Case {
    uint32_t decimation, flags;
    float depth_scale;
  };
  for (const Case c : {Case{1, 0, 1.0f}, Case{2, 1, 1.0f}, Case{3, 0, 0.25f}, Case{4, 1, 2.5f}, Case{50, 0, 1.0f}}) {
    SCOPED_TRACE(::testing::Message() << "decimation " << c.decimation << " flags " << c.flags);
    make(filter_config(c.decimation, c.flags, c.depth_scale));
    // Prefilled with -1, so any slot the filter leaves unwritten differs from both the NaN and the
    // zero marker.
    std::vector<float> points(depth.size() * 3, -1.0f);
    ASSERT_EQ(kvz_point_cloud_filter_apply(filter_, depth.data(), depth.size(), &k, points.data(), depth.size()),
              KVZ_STATUS_OK);
    expect_same_points(points, expected_points(depth, k, c.decimation, c.flags == 1, c.depth_scale));
  }
}

TEST_F(PointCloudFilter, DecimationFourKeepsOneSixteenthOfAVgaImage) {
  // Decimation 4 keeps pixels where u and v are both multiples of 4: 160 x 120 = 19200 of 640 x
  // 480. All depths are 1500, so every grid pixel is measured.
  make(filter_config(4, 1, 1.0f));
  const kvz_intrinsics k = make_intrinsics(640, 480, 600.0f, 600.0f, 320.0f, 240.0f);
  const std::vector<uint16_t> depth(640 * 480, 1500);
  std::vector<float> points(depth.size() * 3);
  ASSERT_EQ(kvz_point_cloud_filter_apply(filter_, depth.data(), depth.size(), &k, points.data(), depth.size()),
            KVZ_STATUS_OK);
  size_t kept = 0;
  for (size_t i = 0; i < depth.size(); ++i) kept += is_zero_point(points.data() + i * 3) ? 0 : 1;
  EXPECT_EQ(kept, 19200u);
}

// The table is an optimisation: whichever intrinsics come in and in whatever
// order, the points are those of the current intrinsics.
TEST_F(PointCloudFilter, RayTableFollowsTheIntrinsics) {
  make(filter_config(1, 0, 1.0f));
  const std::vector<uint16_t> depth = testing::random_depth(8 * 6, 4);
  const kvz_intrinsics a = make_intrinsics(8, 6, 5.0f, 5.0f, 4.0f, 3.0f);
  kvz_intrinsics other_cx = a;
  other_cx.cx = 3.5f;
  const kvz_intrinsics transposed = make_intrinsics(6, 8, 5.0f, 5.0f, 4.0f, 3.0f);
  // a repeats, other_cx changes only cx at the same size, and transposed has the same 48 pixels in
  // a 6x8 shape. After each change the points must be those of the new intrinsics, never those of
  // the previous call.
  for (const kvz_intrinsics* k : std::array<const kvz_intrinsics*, 6>{&a, &a, &other_cx, &a, &transposed, &a}) {
    std::vector<float> points(depth.size() * 3);
    ASSERT_EQ(kvz_point_cloud_filter_apply(filter_, depth.data(), depth.size(), k, points.data(), depth.size()),
              KVZ_STATUS_OK);
    expect_same_points(points, expected_points(depth, *k, 1, false, 1.0f));
  }
  // After reset the next apply must give the same points as a freshly made filter.
  kvz_point_cloud_filter_reset(filter_);
  std::vector<float> points(depth.size() * 3);
  ASSERT_EQ(kvz_point_cloud_filter_apply(filter_, depth.data(), depth.size(), &other_cx, points.data(), depth.size()),
            KVZ_STATUS_OK);
  expect_same_points(points, expected_points(depth, other_cx, 1, false, 1.0f));
}

TEST_F(PointCloudFilter, RefusesBadConfigurationsAndBuffers) {
  const char* config_text = "point-cloud filter configuration is invalid";
  auto create = [](kvz_point_cloud_filter_config c) {
    // A non-null value is preset, so the expectation below shows create writes nullptr to out even
    // when it then refuses.
    kvz_point_cloud_filter* out = reinterpret_cast<kvz_point_cloud_filter*>(0x1);
    const kvz_status status = kvz_point_cloud_filter_create(&c, &out);
    EXPECT_EQ(out, nullptr) << "out is nulled before the checks";
    return status;
  };
  auto with = [](auto change) {
    kvz_point_cloud_filter_config c = filter_config(1, 0, 1.0f);
    change(c);
    return c;
  };
  kvz_point_cloud_filter* out = nullptr;
  expect_all_refused({
      {"null out", [&] { return kvz_point_cloud_filter_create(nullptr, nullptr); }, 1,
       "output point-cloud filter is null"},
      {"null config", [&] { return kvz_point_cloud_filter_create(nullptr, &out); }, 1, config_text},
      {"short record", [&] { return create(with([](auto& c) { c.struct_size = 19; })); }, 1, config_text},
      {"version 0", [&] { return create(with([](auto& c) { c.abi_version = 0; })); }, 1, config_text},
      {"decimation 0", [&] { return create(with([](auto& c) { c.decimation = 0; })); }, 1, config_text},
      {"flags 2", [&] { return create(with([](auto& c) { c.flags = 2; })); }, 1, config_text},
      {"scale 0", [&] { return create(with([](auto& c) { c.depth_scale = 0.0f; })); }, 1, config_text},
      {"scale NaN", [&] { return create(with([](auto& c) { c.depth_scale = std::nanf(""); })); }, 1, config_text},
      {"scale infinite",
       [&] { return create(with([](auto& c) { c.depth_scale = std::numeric_limits<float>::infinity(); })); }, 1,
       config_text},
  });

  make(filter_config(1, 0, 1.0f));
  // 4x2 is 8 pixels, so 8 is the only count accepted. A count of 9 and a capacity of 7 are both
  // refused.
  const kvz_intrinsics k = make_intrinsics(4, 2, 1.0f, 1.0f, 0.0f, 0.0f);
  kvz_intrinsics bad_k = k;
  // fy 0 would divide by zero in the ray, so intrinsics that fail validation are refused the same
  // way as a buffer mismatch.
  bad_k.fy = 0.0f;
  std::vector<uint16_t> depth(8, 1000);
  std::vector<float> points(8 * 3);
  const char* text = "point-cloud filter buffers do not match the intrinsics geometry";
  uint16_t* d = depth.data();
  float* p = points.data();
  expect_all_refused({
      {"null filter", [&] { return kvz_point_cloud_filter_apply(nullptr, d, 8, &k, p, 8); }, 1, text},
      {"null depth", [&] { return kvz_point_cloud_filter_apply(filter_, nullptr, 8, &k, p, 8); }, 1, text},
      {"null points", [&] { return kvz_point_cloud_filter_apply(filter_, d, 8, &k, nullptr, 8); }, 1, text},
      {"null intrinsics", [&] { return kvz_point_cloud_filter_apply(filter_, d, 8, nullptr, p, 8); }, 1, text},
      {"invalid intrinsics", [&] { return kvz_point_cloud_filter_apply(filter_, d, 8, &bad_k, p, 8); }, 1, text},
      {"count", [&] { return kvz_point_cloud_filter_apply(filter_, d, 9, &k, p, 9); }, 1, text},
      {"capacity", [&] { return kvz_point_cloud_filter_apply(filter_, d, 8, &k, p, 7); }, 1, text},
  });
}

}  // namespace
}  // namespace kvz
