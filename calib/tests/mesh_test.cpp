/*
 * Tests the rectification mesh: the grid step for each image size, S13.10 fixed-point encoding,
 * and mesh generation compared point by point with OpenCV's fisheye undistort-rectify map. It also
 * covers the binary and hex table layouts, dense upsampling, the valid-region search and the
 * inverse source-to-rectified mapping. A mesh holds 33 by 33 grid points, each a pair of words
 * giving the source offset from its grid position in 1/1024 pixel; kInvalidMeshWord marks points
 * without a source. Solutions come from rig_solution, the synthetic reference rig's rectified
 * truth, so no solve runs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/calib3d.hpp>

#include "calib/mesh.h"
#include "calib/opencv_solve.h"
#include "calib/testing/synthetic_rig.h"

namespace calib {
namespace {

StereoSolution rig_solution(std::uint32_t width, std::uint32_t height) {
  // The 12 is the pose count the solution records; the geometry is the rig's exact truth.
  return testing::rectified_truth(testing::reference_rig(width, height), 12);
}

TEST(MeshGeometry, GridStep) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{1, 16},    {480, 16},  {512, 16},  {513, 32}, {640, 32},
                                                           {720, 32},  {800, 32},  {1080, 48}, {1280, 48}, {1920, 64}};
  // Every expected step is the smallest multiple of 16 that is at least size/32. For example,
  // 1280/32 = 40 gives 48, and 513/32 just above 16 gives 32.
  for (const auto& [size, step] : cases) EXPECT_EQ(grid_step(size), step) << size;
}

TEST(MeshGeometry, S13_10Encoding) {
  // Each value is multiplied by 1024 and rounded half to even. So 1.5/1024 and 2.5/1024 both give
  // 2, -0.5/1024 gives 0, and 0.0005 x 1024 = 0.512 rounds to 1. The value -4096 encodes to
  // -4194304, the same word as kInvalidMeshWord.
  const std::pair<double, std::int32_t> cases[] = {{0.0004, 0}, {0.0005, 1},  {1.5 / 1024, 2}, {2.5 / 1024, 2},
                                                   {-0.5 / 1024, 0}, {-1.5 / 1024, -2}, {-8192, -8388608},
                                                   {8191.999, 8388607}, {1, 1024}, {-4096, kInvalidMeshWord}};
  for (const auto& [value, word] : cases) EXPECT_EQ(*encode_s13_10(value), word) << value;
  // Accepted words span -2^23 to 2^23 - 1: -8192 encodes to -8388608 and passes, while +8192
  // encodes to 8388608 and fails.
  EXPECT_EQ(to_text(encode_s13_10(8192).error()),
            "Mesh value 8192 exceeds the S13.10 fixed-point range (encoded 8388608, allowed ±2^23)");
  EXPECT_EQ(to_text(encode_s13_10(-8192.001).error()),
            "Mesh value -8192.001 exceeds the S13.10 fixed-point range (encoded -8388609, allowed ±2^23)");
  // NaN is rejected before any scaling, with its own message.
  EXPECT_EQ(to_text(encode_s13_10(std::nan("")).error()), "Mesh value is not finite: NaN");
}

TEST(Mesh, MatchesOpenCvsUndistortRectifyMapAtEveryGridPoint) {
  const std::uint32_t width = 1280, height = 800;
  const auto solution = rig_solution(width, height);
  for (const Eye eye : {Eye::left, Eye::right}) {
    const auto mesh = generate_rectification_mesh(solution, width, height, eye, "pkg");
    ASSERT_TRUE(mesh) << to_text(mesh.error());
    ASSERT_EQ(mesh->words.size(), kMeshWordCount);
    const auto& in = eye == Eye::left ? solution.left : solution.right;
    const cv::Matx33d K(in.fx, 0, in.cx, 0, in.fy, in.cy, 0, 0, 1);
    const cv::Vec4d D(in.k1, in.k2, in.k3, in.k4);
    const cv::Matx33d R((eye == Eye::left ? solution.R1 : solution.R2).data());
    const cv::Matx34d P((eye == Eye::left ? solution.P1 : solution.P2).data());
    const std::uint32_t sx = grid_step(width), sy = grid_step(height);
    cv::Mat map_x, map_y;
    // The map is 32 steps plus one pixel in each direction, so the last grid row and column, at 32
    // x step, lie inside it; for 1280 that is 1537 columns.
    cv::fisheye::initUndistortRectifyMap(K, D, R, P, cv::Size(static_cast<int>(32 * sx + 1), static_cast<int>(32 * sy + 1)),
                                         CV_32FC1, map_x, map_y);
    int compared = 0;
    for (std::uint32_t r = 0; r < kMeshPointsPerSide; ++r)
      for (std::uint32_t c = 0; c < kMeshPointsPerSide; ++c) {
        // Words are stored row-major, two per point: dx first, then dy.
        const std::size_t w = (r * kMeshPointsPerSide + c) * 2;
        // Points invalid in both words have no source pixel and are skipped.
        if (mesh->words[w] == kInvalidMeshWord && mesh->words[w + 1] == kInvalidMeshWord) continue;
        // Source position = grid position + word/1024; for example, column 2 at step 48 with dx
        // 512 gives u = 96.5.
        const double u = c * sx + mesh->words[w] / 1024.0, v = r * sy + mesh->words[w + 1] / 1024.0;
        const float ou = map_x.at<float>(static_cast<int>(r * sy), static_cast<int>(c * sx));
        const float ov = map_y.at<float>(static_cast<int>(r * sy), static_cast<int>(c * sx));
        // Float maps carry about 1e-4 px of their own rounding at these magnitudes.
        EXPECT_NEAR(u, ou, 1.0 / 1024 + 1e-4 * std::max(1.0, std::abs(u) / 1000)) << r << "," << c;
        EXPECT_NEAR(v, ov, 1.0 / 1024 + 1e-4 * std::max(1.0, std::abs(v) / 1000)) << r << "," << c;
        ++compared;
      }
    // Requiring more than 1000 of the 1089 points keeps a mostly invalid mesh from passing.
    EXPECT_GT(compared, 1000);
  }
}

TEST(Mesh, SingularRectificationMarksEveryPointInvalid) {
  auto solution = rig_solution(640, 400);
  solution.P1 = {};  // P x R cannot be inverted
  const auto mesh = generate_rectification_mesh(solution, 640, 400, Eye::left, "pkg");
  ASSERT_TRUE(mesh);
  // Every word holds kInvalidMeshWord's value, -4194304.
  for (auto word : mesh->words) ASSERT_EQ(word, -4194304);
  const auto table = mesh_table_bytes(*mesh);
  // The binary table pads each 33-point row to 36 points of 8 bytes, 288 bytes per row, and fills
  // the padding with zeros.
  ASSERT_EQ(table.size(), 9504u);
  for (std::size_t row = 0; row < 33; ++row)
    for (std::size_t point = 0; point < 36; ++point)
      for (std::size_t b = 0; b < 8; ++b) {
        const auto byte = static_cast<unsigned char>(table[row * 288 + point * 8 + b]);
        if (point >= 33) ASSERT_EQ(byte, 0) << row << "," << point;
        else ASSERT_EQ(byte, (std::array<unsigned char, 4>{0x00, 0x00, 0xc0, 0xff})[b % 4]);
      }
  const auto text = mesh_table_text(*mesh);
  std::string expected;
  // The text table has one 8-digit lower-case hex word per line, 33 x 33 x 2 = 2178 lines.
  for (int i = 0; i < 2178; ++i) expected += "ffc00000\n";
  EXPECT_EQ(text, expected);
}

TEST(Mesh, TablesOfKnownWords) {
  RectificationMesh mesh{std::vector<std::int32_t>(kMeshWordCount, 0)};
  mesh.words[0] = 1024;
  mesh.words[1] = -1;
  mesh.words[2 * 33] = 7;  // row 1, point 0, dx
  const auto table = mesh_table_bytes(mesh);
  // 1024 becomes the bytes 00 04 00 00, and -1 becomes four ff bytes.
  EXPECT_EQ(table.substr(0, 8), std::string("\x00\x04\x00\x00\xff\xff\xff\xff", 8));
  // Word 66 is row 1's first dx; in the table it sits at byte 288, not at 66 x 4 = 264, because
  // each row carries three padding points.
  EXPECT_EQ(table.substr(288, 4), std::string("\x07\x00\x00\x00", 4));
  EXPECT_TRUE(mesh_table_text(mesh).starts_with("00000400\nffffffff\n00000000\n"));
  // 2178 lines, each of 8 hex digits plus a newline.
  EXPECT_EQ(mesh_table_text(mesh).size(), 2178u * 9);
}

TEST(Mesh, UpsampledMapBlendsTheGrid) {
  RectificationMesh mesh{std::vector<std::int32_t>(kMeshWordCount, 0)};
  // dx grows by 1 px per grid column, dy is -0.5 px everywhere.
  for (std::size_t r = 0; r < 33; ++r)
    for (std::size_t c = 0; c < 33; ++c) {
      mesh.words[(r * 33 + c) * 2] = static_cast<std::int32_t>(1024 * c);
      mesh.words[(r * 33 + c) * 2 + 1] = -512;
    }
  // The dense map is 100 x 40 with grid steps of 16 both ways; each entry is a source position,
  // the pixel plus the offset interpolated from the grid.
  const auto dense = upsample_mesh_grid(mesh, 100, 40, 16, 16);
  ASSERT_EQ(dense.size(), 4000u);
  EXPECT_EQ(dense[0], (std::array<double, 2>{0, -0.5}));
  // Pixel x=16 lies on grid column 1, where dx is 1, so u = 16 + 1 = 17.
  EXPECT_EQ(dense[16], (std::array<double, 2>{17, -0.5}));            // on grid column 1
  // At pixel (24, 20), dx blends 1 and 2 into 1.5, so u = 25.5, and v = 20 - 0.5 = 19.5.
  EXPECT_EQ(dense[20 * 100 + 24], (std::array<double, 2>{25.5, 19.5}));  // half way to column 2
}

TEST(ValidRoi, LargestRectangleAlignedWithMargin) {
  const std::uint32_t w = 200, h = 100;
  std::vector<bool> mask(w * h, false);
  for (std::uint32_t y = 5; y < 55; ++y)
    for (std::uint32_t x = 3; x < 103; ++x) mask[y * w + x] = true;
  // A taller but smaller-area strip elsewhere does not win.
  for (std::uint32_t y = 0; y < 100; ++y) mask[y * w + 150] = true;
  // The 100 x 50 block, area 5000, beats the one-pixel column of height 100, area 100.
  const auto rectangle = largest_valid_rectangle(mask, w, h);
  ASSERT_TRUE(rectangle);
  EXPECT_EQ(*rectangle, (ValidRoi{3, 5, 100, 50}));
  // Alignment moves the edges inward: the expected result starts on even coordinates and is 6
  // pixels smaller in each direction.
  EXPECT_EQ(align_valid_rectangle(*rectangle), (ValidRoi{6, 8, 94, 44}));
  EXPECT_FALSE(align_valid_rectangle(ValidRoi{1, 0, 6, 50}));  // 4 wide after alignment
  EXPECT_TRUE(align_valid_rectangle(ValidRoi{0, 0, 6, 6}));
  // An all-false mask yields no rectangle.
  EXPECT_FALSE(largest_valid_rectangle(std::vector<bool>(w * h, false), w, h));
}

TEST(ValidRoi, CommonRegionOfTheRigsMeshes) {
  const auto solution = rig_solution(640, 400);
  const auto left = generate_rectification_mesh(solution, 640, 400, Eye::left, "pkg");
  const auto right = generate_rectification_mesh(solution, 640, 400, Eye::right, "pkg");
  ASSERT_TRUE(left && right);
  // The region is searched over both meshes together, so it must suit both eyes.
  const auto roi = compute_valid_roi(&*left, &*right, 640, 400);
  ASSERT_TRUE(roi);
  // x and width come out even, and the region stays inside the 640 x 400 image.
  EXPECT_EQ(roi->x % 2, 0u);
  EXPECT_EQ(roi->width % 2, 0u);
  EXPECT_LE(roi->x + roi->width, 640u);
  EXPECT_LE(roi->y + roi->height, 400u);
  EXPECT_GT(roi->width * roi->height, 640u * 400u / 4);
  // A null mesh yields no region.
  EXPECT_FALSE(compute_valid_roi(&*left, nullptr, 640, 400));
  // A mesh that is invalid everywhere leaves no common region.
  RectificationMesh dead{std::vector<std::int32_t>(kMeshWordCount, kInvalidMeshWord)};
  EXPECT_FALSE(compute_valid_roi(&*left, &dead, 640, 400));
}

TEST(SourceToRectified, InvertsTheMesh) {
  const auto solution = rig_solution(640, 400);
  const auto mesh = generate_rectification_mesh(solution, 640, 400, Eye::left, "pkg");
  ASSERT_TRUE(mesh);
  const std::uint32_t sx = grid_step(640), sy = grid_step(400);
  // The sampled grid points stay away from the edges; the source position read from the mesh at
  // each one must map back to that grid pixel within 0.01 px.
  for (std::uint32_t r = 2; r < 12; r += 3)
    for (std::uint32_t c = 2; c < 19; c += 4) {
      const std::size_t w = (r * 33 + c) * 2;
      const double u = c * sx + mesh->words[w] / 1024.0, v = r * sy + mesh->words[w + 1] / 1024.0;
      const auto back = source_to_rectified_pixel(solution.left, solution.R1, solution.P1, u, v);
      ASSERT_TRUE(back);
      EXPECT_NEAR(back->x, c * sx, 0.01);
      EXPECT_NEAR(back->y, r * sy, 0.01);
    }
  // The principal point maps without Newton steps onto the ray through (0, 0, 1).
  const auto centre = source_to_rectified_pixel(solution.left, solution.R1, solution.P1, solution.left.cx,
                                                solution.left.cy);
  ASSERT_TRUE(centre);
  const auto& R = solution.R1;
  const auto& P = solution.P1;
  EXPECT_DOUBLE_EQ(centre->x, P[0] * R[2] / R[8] + P[1] * R[5] / R[8] + P[2]);
  EXPECT_DOUBLE_EQ(centre->y, P[4] * R[2] / R[8] + P[5] * R[5] / R[8] + P[6]);
}

}  // namespace
}  // namespace calib
