// The calibration engine and the SDK read one file: an INI written by the
// engine's writer loads through the SDK's loaders to the numbers written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "calib/ini.h"
#include "kvz/kvz.h"
#include "tests/support/comma_locale.h"

namespace {

// The values carry more digits than the writer keeps and mix signs, so the comparisons below
// exercise the writer's rounding.
calib::StereoSolution sample_solution() {
  calib::StereoSolution s;
  s.left = {700.123456789, 701.987654321, 640.5, 399.25, 0.0123, -0.00456, 0.000789, -1.5e-5};
  s.right = {702.5, 703.75, 641.125, 401.0625, -0.1, 0.2, -0.3, 0.4};
  s.R = {0.9999, -0.0101, 0.0052, 0.0100, 0.9998, 0.0151, -0.0054, -0.0150, 0.9999};
  s.T = {-50.123456, 0.2345, -0.0123};
  s.R1 = {0.99995, -0.005, 0.0025, 0.005, 0.99998, 0.001, -0.0025, -0.001, 0.99999};
  s.R2 = {0.99997, -0.004, 0.0035, 0.004, 0.99999, 0.002, -0.0035, -0.002, 0.99998};
  s.P1 = {695.25, 0, 630.5, 0, 0, 695.25, 395.75, 0, 0, 0, 1, 0};
  // P2[3] is the baseline term; the loaders refuse a zero there, so it is set non-zero.
  s.P2 = {695.25, 0, 630.5, -34848.2, 0, 695.25, 395.75, 0, 0, 0, 1, 0};
  s.Q = {1, 0, 0, -630.5, 0, 1, 0, -395.75, 0, 0, 0, 695.25, 0, 0, 0.019951, 0};
  return s;
}

// The writer keeps 10 significant digits for intrinsics and 12 for
// matrices; the loader must reproduce what was written to that precision.
void expect_close(const double* got, const double* want, size_t count, double relative, const char* what) {
  // The bound scales with the expected value, so 700.123456789 at 1e-9 allows about 7e-7, and the
  // 1e-15 floor lets exact zeros pass.
  for (size_t i = 0; i < count; ++i) {
    EXPECT_NEAR(got[i], want[i], std::abs(want[i]) * relative + 1e-15) << what << "[" << i << "]";
  }
}

void expect_engine_file_loads_to_the_same_numbers() {
  // mkdtemp rewrites the XXXXXX in place, so pattern then names the created folder, which
  // remove_all deletes at the end.
  char pattern[] = "/tmp/kvz_calib_cross_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/stereo_calib.ini";
  const calib::StereoSolution s = sample_solution();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // loaders open it; the ROI does not change the rectified size read back, which stays 1280x800.
  std::ofstream(path, std::ios::binary) << calib::write_stereo_calib_ini(s, 1280, 800, calib::ValidRoi{4, 6, 1270, 790});

  kvz_stereo_calibration c{};
  // The loaders refuse a record without its size and ABI version.
  c.struct_size = sizeof c;
  c.abi_version = KVZ_ABI_VERSION;
  ASSERT_EQ(kvz_load_stereo_calibration(path.c_str(), &c), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_EQ(c.source_width, 1280u);
  EXPECT_EQ(c.source_height, 800u);
  EXPECT_EQ(c.rectified_width, 1280u);
  EXPECT_EQ(c.rectified_height, 800u);
  // The SDK's camera matrices are 3x3 row-major with zero skew, built from fx, fy, cx and cy.
  const double left[9] = {s.left.fx, 0, s.left.cx, 0, s.left.fy, s.left.cy, 0, 0, 1};
  const double left_d[4] = {s.left.k1, s.left.k2, s.left.k3, s.left.k4};
  const double right[9] = {s.right.fx, 0, s.right.cx, 0, s.right.fy, s.right.cy, 0, 0, 1};
  const double right_d[4] = {s.right.k1, s.right.k2, s.right.k3, s.right.k4};
  expect_close(c.left_camera_matrix, left, 9, 1e-9, "left");
  expect_close(c.left_distortion, left_d, 4, 1e-9, "left distortion");
  expect_close(c.right_camera_matrix, right, 9, 1e-9, "right");
  expect_close(c.right_distortion, right_d, 4, 1e-9, "right distortion");
  // Matrices are written with 12 significant digits, so they get a tighter bound than the
  // intrinsics.
  expect_close(c.stereo_rotation, s.R.data(), 9, 1e-11, "R");
  expect_close(c.stereo_translation, s.T.data(), 3, 1e-11, "T");
  expect_close(c.left_rectification, s.R1.data(), 9, 1e-11, "R1");
  expect_close(c.right_rectification, s.R2.data(), 9, 1e-11, "R2");
  expect_close(c.left_projection, s.P1.data(), 12, 1e-11, "P1");
  expect_close(c.right_projection, s.P2.data(), 12, 1e-11, "P2");
  expect_close(c.disparity_to_depth, s.Q.data(), 16, 1e-11, "Q");

  kvz_intrinsics k{sizeof(kvz_intrinsics), KVZ_ABI_VERSION, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(kvz_load_intrinsics_from_ini(path.c_str(), &k), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_EQ(k.width, 1280u);
  EXPECT_EQ(k.height, 800u);
  // Intrinsics come from the rectified projection P1, not the left camera; exact float equality
  // holds because these P1 values are short binary fractions.
  EXPECT_EQ(k.fx, static_cast<float>(s.P1[0]));
  EXPECT_EQ(k.fy, static_cast<float>(s.P1[5]));
  EXPECT_EQ(k.cx, static_cast<float>(s.P1[2]));
  EXPECT_EQ(k.cy, static_cast<float>(s.P1[6]));
  std::filesystem::remove_all(pattern);
}

TEST(CalibIniCross, EngineWrittenFileLoadsToTheSameNumbers) { expect_engine_file_loads_to_the_same_numbers(); }

// The application runs under the desktop's locale (the recording's
// calibration snapshot loads inside it); a decimal comma there changes
// neither the file written nor the numbers read.
TEST(CalibIniCross, CommaDecimalDesktopChangesNothing) {
  lq::testing::ScopedCommaNumbers comma;
  // Skips rather than passes where no comma-decimal locale can be built.
  if (!comma.active()) GTEST_SKIP() << "cannot build a comma-decimal locale here";
  expect_engine_file_loads_to_the_same_numbers();
}

}  // namespace
