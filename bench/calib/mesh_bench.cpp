// Mesh generation and the valid-region search at 1280x800, beside OpenCV's
// dense rectification map of the same eye.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <opencv2/calib3d.hpp>

#include "calib/mesh.h"
#include "calib/opencv_solve.h"
#include "calib/testing/synthetic_rig.h"

namespace {

using namespace calib;

constexpr std::uint32_t kWidth = 1280, kHeight = 800;

// Built once from the reference rig's exact rectification, so no solve time enters any of the
// figures below.
const StereoSolution& solution() {
  static const StereoSolution s = testing::rectified_truth(testing::reference_rig(kWidth, kHeight));
  return s;
}

void BM_GenerateMesh(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(generate_rectification_mesh(solution(), kWidth, kHeight, Eye::left, "pkg"));
}
BENCHMARK(BM_GenerateMesh)->Unit(benchmark::kMicrosecond);

void BM_ValidRoiSearch(benchmark::State& state) {
  // Both meshes are made before the loop, so only the valid-region search is timed.
  const auto left = *generate_rectification_mesh(solution(), kWidth, kHeight, Eye::left, "pkg");
  const auto right = *generate_rectification_mesh(solution(), kWidth, kHeight, Eye::right, "pkg");
  for (auto _ : state) benchmark::DoNotOptimize(compute_valid_roi(&left, &right, kWidth, kHeight));
}
BENCHMARK(BM_ValidRoiSearch)->Unit(benchmark::kMillisecond);

void BM_OpenCvDenseRectifyMap(benchmark::State& state) {
  const auto& s = solution();
  // The left eye's intrinsics as a camera matrix, with its four fisheye coefficients in the k1..k4
  // order that cv::fisheye takes.
  const cv::Matx33d K(s.left.fx, 0, s.left.cx, 0, s.left.fy, s.left.cy, 0, 0, 1);
  const cv::Vec4d D(s.left.k1, s.left.k2, s.left.k3, s.left.k4);
  // R1 and P1 are read row by row from their flat storage into 3 × 3 and 3 × 4 matrices.
  const cv::Matx33d R(s.R1.data());
  const cv::Matx34d P(s.P1.data());
  cv::Mat map_x, map_y;
  for (auto _ : state) {
    // map_x and map_y are reused: after the first iteration OpenCV keeps the existing float
    // buffers of the same size, so later iterations measure the computation rather than
    // allocation.
    cv::fisheye::initUndistortRectifyMap(K, D, R, P, cv::Size(kWidth, kHeight), CV_32FC1, map_x, map_y);
    benchmark::DoNotOptimize(map_x.data);
  }
}
BENCHMARK(BM_OpenCvDenseRectifyMap)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("one eye at %ux%u: the 33x33 mesh, the common valid region of both eyes (two dense\n"
              "upsamplings and the rectangle search), and OpenCV's dense map of one eye as the baseline\n",
              kWidth, kHeight);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
