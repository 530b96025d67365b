/*
 * Checks the scene renderer against hand-computed values: exact depths for each shape and both
 * hole corners, intrinsics scaled to double size, the chessboard edge shifted by the stereo
 * disparity, and the JPEG start and end markers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sim/scene.h"

namespace kvz::sim {
namespace {

TEST(SimScene, DepthShapesHaveExactValues) {
  CameraConfig config = default_camera();
  config.depth_scene = {.shape = DepthScene::Shape::plane, .distance_mm = 1500};
  EXPECT_EQ(scene_depth_mm(config, 640, 400, 0, 0), 1500);
  EXPECT_EQ(scene_depth_mm(config, 1280, 800, 1279, 799), 1500);

  config.depth_scene = {.shape = DepthScene::Shape::tilted_plane, .distance_mm = 1000, .tilt_deg = 30};
  EXPECT_EQ(scene_depth_mm(config, 640, 400, 320, 123), 1000);  // the optical axis column
  // x = 0.7, so the expected depth is 1000 / 1.404, about 712 mm.
  const double x = (600 - 320.0) / 400.0;
  EXPECT_EQ(scene_depth_mm(config, 640, 400, 600, 10), std::lround(1000 / (1 + std::tan(M_PI / 6) * x)));

  config.depth_scene = {.shape = DepthScene::Shape::box, .distance_mm = 2000, .box_distance_mm = 700, .holes = true};
  EXPECT_EQ(scene_depth_mm(config, 640, 400, 320, 200), 700);
  EXPECT_EQ(scene_depth_mm(config, 640, 400, 20, 200), 2000);
  // (3, 3) falls in the top-left 8 by 8 hole. For (636, 3), 636 + 8 >= 640 places it in the
  // top-right one.
  EXPECT_EQ(scene_depth_mm(config, 640, 400, 3, 3), 0);
  EXPECT_EQ(scene_depth_mm(config, 640, 400, 636, 3), 65535);
}

TEST(SimScene, IntrinsicsScaleWithTheImage) {
  const Intrinsics k = scaled_intrinsics(default_camera().intrinsics, 1280, 800);
  EXPECT_EQ(k.fx, 800.0f);
  EXPECT_EQ(k.fy, 800.0f);
  EXPECT_EQ(k.cx, 640.0f);
  EXPECT_EQ(k.cy, 400.0f);
}

// Column of the first board pixel (brighter than the grey surround) on the
// middle row.
int board_left_edge(const std::vector<std::uint8_t>& image, int width, int height) {
  const std::uint8_t* row = image.data() + static_cast<std::size_t>(height / 2) * width;
  for (int u = 0; u < width; ++u) {
    // The threshold 180 lies between the 128 surround and the 235 white margin, so the hit is the
    // margin's left edge. Half-covered edge pixels average below it.
    if (row[u] > 180) return u;
  }
  return -1;
}

TEST(SimScene, StereoViewsAreOffsetByTheDisparity) {
  const CameraConfig config = default_camera();
  const auto left = render_infrared(config, false, 640, 400);
  const auto right = render_infrared(config, true, 640, 400);
  const int l = board_left_edge(left, 640, 400), r = board_left_edge(right, 640, 400);
  ASSERT_GE(r, 0);
  // disparity = f * B / Z = 400 * 50 / 800 = 25 px
  EXPECT_NEAR(l - r, 25, 1);
  const auto jpeg = encode_jpeg(left, 640, 400, 1);
  ASSERT_GT(jpeg.size(), 4u);
  // A JPEG starts with the SOI marker ff d8 and ends with the EOI marker ff d9.
  EXPECT_EQ(jpeg[0], 0xff);
  EXPECT_EQ(jpeg[1], 0xd8);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xd9);
}

}  // namespace
}  // namespace kvz::sim
