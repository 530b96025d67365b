/*
 * Tests depth_to_points and depth_to_point_cloud_payload on a 4 × 3 depth frame holding a 1 m
 * plane, two pixels that give no point, and pixels at 500 mm and 2000 mm. Frames are built packed,
 * with padded rows, and starting one byte off 16-bit alignment, and all three layouts must give
 * the same points in pixel order. Separate cases cover the clip bounds and each refusal's error
 * text. The last test requires the in-place payload to equal the encoding of the cloud byte for
 * byte, and to fail with the same text when the cloud fails.
 */
#include "app/point_cloud/depth_to_points.h"
#include "app/point_cloud/point_cloud_payload.h"

#include <gtest/gtest.h>

#include <cstring>

namespace live {
namespace {

namespace pce = shell::point_cloud_error;

// A 4 × 3 depth image: a plane at 1 m with one hole of each kind.
struct Frame {
  std::vector<std::byte> bytes;
  DepthMember member;
};
// Padding and the leading offset bytes are 0xEE, so reading any of them as depth would change the
// points. The member's span starts at `offset`, so offset 1 misaligns it.
Frame plane(std::uint32_t stride_bytes = 8, std::size_t offset = 0) {
  // The 0 at (2, 0) and the 65535 at (1, 1) give no point, which the count of 10 below shows.
  const std::uint16_t depth[3][4] = {{1000, 1000, 0, 1000}, {1000, 65535, 1000, 1000}, {500, 1000, 1000, 2000}};
  Frame f;
  f.bytes.assign(offset + 3 * stride_bytes, std::byte{0xEE});
  for (int r = 0; r < 3; ++r) std::memcpy(f.bytes.data() + offset + r * stride_bytes, depth[r], 8);
  f.member = {std::span<const std::byte>(f.bytes).subspan(offset), 4, 3, stride_bytes};
  return f;
}
// fx = fy = 2, cx = 1.5 and cy = 1, so x = (u - 1.5) / 2 × z and y = (v - 1) / 2 × z.
constexpr DepthIntrinsics kIntrinsics{4, 3, 2.0f, 2.0f, 1.5f, 1.0f};

TEST(DepthToPoints, ValidPointsInPixelOrderForPackedAndPaddedRows) {
  auto filter = create_point_cloud_filter(1);
  ASSERT_TRUE(filter.has_value()) << filter.error();
  struct Case {
    const char* name;
    std::uint32_t stride;
    std::size_t offset;  // 1: the payload is not aligned for 16-bit reads
  };
  for (const Case c : {Case{"packed", 8, 0}, Case{"padded", 12, 0}, Case{"unaligned", 8, 1}}) {
    SCOPED_TRACE(c.name);
    const Frame f = plane(c.stride, c.offset);
    auto cloud = depth_to_points(77, f.member, kIntrinsics, 1, 0, 0, filter->get());
    ASSERT_TRUE(cloud.has_value()) << shell::error_text(cloud.error());
    EXPECT_EQ(cloud->frame_set_id, 77u);
    ASSERT_EQ(cloud->points.size(), 10u);  // twelve pixels less the two holes
    // Pixel (0, 0) at 1 m gives x = -0.75 and y = -0.5.
    EXPECT_FLOAT_EQ(cloud->points[0].x, (0 - 1.5f) / 2.0f);
    EXPECT_FLOAT_EQ(cloud->points[0].y, (0 - 1.0f) / 2.0f);
    EXPECT_FLOAT_EQ(cloud->points[0].z, 1.0f);
    // Index 2 is pixel (3, 0) because (2, 0) was dropped, so x = 0.75.
    EXPECT_FLOAT_EQ(cloud->points[2].x, (3 - 1.5f) / 2.0f);  // (3, 0): the hole at (2, 0) is skipped
    // The last point is pixel (3, 2) at 2000 mm, so z = 2 m.
    EXPECT_FLOAT_EQ(cloud->points.back().z, 2.0f);
  }
}

TEST(DepthToPoints, BoundsAndRefusals) {
  auto filter = create_point_cloud_filter(1);
  ASSERT_TRUE(filter.has_value());
  const Frame f = plane();
  auto bounded = depth_to_points(1, f.member, kIntrinsics, 1, 600, 1500, filter->get());
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(bounded->points.size(), 8u);  // 500 mm and 2000 mm fall outside

  struct Case {
    const char* name;
    std::uint32_t decimation, minimum, maximum;
    DepthIntrinsics intrinsics;
    std::size_t cut;  // bytes removed from the payload
    std::string text;
  };
  DepthIntrinsics wider = kIntrinsics;
  wider.width = 5;
  const Case cases[] = {
      {"decimation 3", 3, 0, 0, kIntrinsics, 0, "point-cloud decimation must be one of 1, 2, 4, or 8"},
      {"clip range", 1, 900, 800, kIntrinsics, 0, "point-cloud clip range is invalid"},
      {"intrinsics size", 1, 0, 0, wider, 0, "Depth16 payload does not match its profile stride and geometry"},
      {"short payload", 1, 0, 0, kIntrinsics, 1, "Depth16 payload does not match its profile stride and geometry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DepthMember member = f.member;
    // A cut of 1 shortens the 24-byte payload to 23, which breaks the exact size match.
    member.payload = member.payload.first(member.payload.size() - c.cut);
    auto result = depth_to_points(1, member, c.intrinsics, c.decimation, c.minimum, c.maximum, filter->get());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(shell::error_text(result.error()), c.text);
  }

  // One byte past a packed 640 × 480 image.
  const std::vector<std::byte> long_payload(614'401);
  const DepthIntrinsics vga{640, 480, 500.0f, 500.0f, 320.0f, 240.0f};
  // 640 × 480 × 2 is 614400 bytes, so 614401 shows that a payload longer than its rows is refused
  // too.
  auto long_one = depth_to_points(1, DepthMember{long_payload, 640, 480, 1280}, vga, 1, 0, 0, filter->get());
  ASSERT_FALSE(long_one.has_value());
  EXPECT_EQ(shell::error_text(long_one.error()), "Depth16 payload does not match its profile stride and geometry");
}

// The payload converted in place is the payload of the cloud, byte for
// byte, and fails as the cloud does.
TEST(DepthToPointCloudPayload, EqualsTheEncodedCloud) {
  struct Case {
    const char* name;
    std::uint32_t stride, decimation, minimum, maximum;
    std::size_t cut;
  };
  const Case cases[] = {
      {"packed", 8, 1, 0, 0, 0},      {"padded", 12, 1, 0, 0, 0},     {"decimation 2", 8, 2, 0, 0, 0},
      {"bounded", 8, 1, 600, 1500, 0}, {"nothing left", 8, 1, 3000, 0, 0}, {"decimation 3", 8, 3, 0, 0, 0},
      {"short payload", 8, 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter is made with each case's decimation. Creating one with 3 succeeds, so that
    // refusal comes from the conversion's own check.
    auto filter = create_point_cloud_filter(c.decimation);
    ASSERT_TRUE(filter.has_value());
    const Frame f = plane(c.stride);
    DepthMember member = f.member;
    member.payload = member.payload.first(member.payload.size() - c.cut);
    // Both calls share one filter, so the two results come from the same filter state.
    auto direct = depth_to_point_cloud_payload(5, member, kIntrinsics, c.decimation, c.minimum, c.maximum, filter->get());
    auto cloud = depth_to_points(5, member, kIntrinsics, c.decimation, c.minimum, c.maximum, filter->get());
    // When the cloud fails, the payload must fail too, with the same text.
    if (!cloud) {
      ASSERT_FALSE(direct.has_value());
      EXPECT_EQ(shell::error_text(direct.error()), shell::error_text(cloud.error()));
      continue;
    }
    ASSERT_TRUE(direct.has_value());
    // The "nothing left" case must equal a 32-byte header with zero counts.
    EXPECT_EQ(*direct, encode_point_cloud_payload(*cloud).value());
  }
}

}  // namespace
}  // namespace live
