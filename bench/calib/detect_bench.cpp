// Detection cost and accuracy at the camera's resolution.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <opencv2/calib3d.hpp>

#include "calib/opencv_detect.h"
#include "calib/testing/synthetic_rig.h"

namespace {

using namespace calib;
using namespace calib::testing;

// Everything the benchmarks and main measure: the rig, the board, the rendered stereo pairs, a
// flat list of their images, and one picture without a board.
struct Scene {
  StereoRig rig = reference_rig(1280, 800);
  BoardSpec board;
  std::vector<RenderedPair> pairs;
  std::vector<const GrayImage*> images;
  GrayImage empty;
};

Scene& scene() {
  // The lambda runs once, on the first call of scene(), and C++ makes that first initialisation
  // thread-safe; main calls scene() before any timing, so rendering never lands inside a measured
  // span.
  static Scene s = [] {
    Scene made;
    RenderOptions options = camera_like_render();
    made.pairs = render_pairs(made.rig, varied_poses(made.rig, made.board, 15), made.board, options);
    made.images = pair_images(made.pairs);
    // A capture that missed the board: the bare background with noise.
    BoardPose away = frontal_pose(made.board, 500);
    away.t[2] = -500;  // behind the camera: nothing of the board is seen
    options.background = 140;
    // Rendered through the left camera at the same 1280 × 800 as the pairs, so the no-board timing
    // compares like with like.
    made.empty = render_view(made.rig.left, 1280, 800, away, made.board, options).image;
    return made;
  }();
  return s;
}

// One wall-clock run on the steady clock, with no repeats or warm-up, so each figure printed by
// main is a single sample.
double seconds_of(auto&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The benchmark argument is passed on as the detector's thread count; main prints the run with 0
// as "all cores".
void BM_DetectPairs(benchmark::State& state) {
  auto& s = scene();
  for (auto _ : state)
    benchmark::DoNotOptimize(detect_chessboards_opencv(s.images, s.board.cols, s.board.rows,
                                                       static_cast<unsigned>(state.range(0))));
  state.SetLabel(state.range(0) == 1 ? "one thread" : "threads");
}
// Each iteration detects every image of all 15 pairs, so two iterations are enough for a stable
// figure.
BENCHMARK(BM_DetectPairs)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_DetectBoardPresent(benchmark::State& state) {
  auto& s = scene();
  for (auto _ : state) benchmark::DoNotOptimize(detect_chessboard_opencv(*s.images[0], s.board.cols, s.board.rows));
}
BENCHMARK(BM_DetectBoardPresent)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DetectNoBoard(benchmark::State& state) {
  auto& s = scene();
  for (auto _ : state) benchmark::DoNotOptimize(detect_chessboard_opencv(s.empty, s.board.cols, s.board.rows));
}
// A single iteration, since this case is the one where both detection passes run and fail.
BENCHMARK(BM_DetectNoBoard)->Unit(benchmark::kMillisecond)->Iterations(1);

// The former rule for comparison: half the median spacing, 7..21. Its
// window reaches the neighbouring corners on tilted boards.
int half_spacing(double median, std::size_t count) {
  // Fewer than two corners or an unusable median leaves no spacing to scale, so the minimum window
  // is used.
  if (count < 2 || !std::isfinite(median) || median <= 0) return kMinRefineHalfWindow;
  // For example, a median of 30 px gives 15, which is kept unless it passes the maximum; a median
  // of 14 px gives 7, which is below 8 and falls back to the minimum.
  const auto v = static_cast<int>(std::lround(0.5 * median));
  return v < 8 ? kMinRefineHalfWindow : std::min(v, kMaxRefineHalfWindow);
}

// RMS and worst corner error against the truth over every picture, and the
// corners that drifted by more than a pixel.
void print_refinement_error(const char* name, const std::vector<RenderedPair>& pairs, const BoardSpec& board,
                            DetectOptions options) {
  double sum = 0, worst = 0;
  std::size_t count = 0, missed = 0, drifted = 0;
  for (const auto& pair : pairs)
    for (const auto* view : {&pair.left, &pair.right}) {
      // The same pictures are detected once per rule, so the two printed lines differ only in the
      // window rule that options carries.
      const auto found = detect_chessboard_opencv(view->image, board.cols, board.rows, options);
      if (!found) {
        ++missed;
        continue;
      }
      // Found and true corners are paired by index, so found corner i is taken to be the true
      // corner i.
      for (std::size_t i = 0; i < view->corners.size(); ++i) {
        const double e = std::hypot(found->corners[i].x - view->corners[i].x, found->corners[i].y - view->corners[i].y);
        sum += e * e;
        worst = std::max(worst, e);
        drifted += e > 1.0 ? 1 : 0;
        ++count;
      }
    }
  // The max with 1 keeps the division defined when every picture was missed; RMS then prints as 0.
  std::printf("  %-37s RMS %.4f px, worst %.4f px, %zu corners off by > 1 px, %zu pictures missed\n", name,
              std::sqrt(sum / static_cast<double>(std::max<std::size_t>(count, 1))), worst, drifted, missed);
}

}  // namespace

int main(int argc, char** argv) {
  auto& s = scene();
  std::printf("15 stereo pairs at 1280x800 (blur 0.8 px, noise 2 grey levels), %u cores\n",
              std::thread::hardware_concurrency());
  const double one = seconds_of([&] { (void)detect_chessboards_opencv(s.images, s.board.cols, s.board.rows, 1); });
  const double all = seconds_of([&] { (void)detect_chessboards_opencv(s.images, s.board.cols, s.board.rows, 0); });
  // The speed-up is one-thread time over all-cores time: for example, 600 ms against 150 ms prints
  // 4.00x.
  std::printf("  detection, one thread: %.1f ms; all cores: %.1f ms; speed-up %.2fx\n", one * 1e3, all * 1e3, one / all);
  const double empty = seconds_of([&] { (void)detect_chessboard_opencv(s.empty, s.board.cols, s.board.rows); });
  const double present = seconds_of([&] { (void)detect_chessboard_opencv(*s.images[0], s.board.cols, s.board.rows); });
  std::printf("  one picture with a board: %.1f ms; without a board (both passes fail): %.1f ms\n", present * 1e3,
              empty * 1e3);
  {
    // The Mat wraps the empty picture's pixels without copying (800 rows by 1280 columns, one byte
    // each), which stays valid because the scene is static.
    const cv::Mat picture(800, 1280, CV_8UC1, s.empty.pixels.data());
    std::vector<cv::Point2f> corners;
    const double classic = seconds_of([&] { (void)cv::findChessboardCorners(picture, cv::Size(9, 6), corners, 7); });
    const double sector = seconds_of([&] { (void)cv::findChessboardCornersSB(picture, cv::Size(9, 6), corners, 2); });
    std::printf("  of which OpenCV's classic pass: %.1f ms, sector-based pass: %.1f ms\n", classic * 1e3, sector * 1e3);
  }
  {
    // 30 poses: the 15 above and 15 more with the same spread of tilts.
    const auto pairs = render_pairs(s.rig, varied_poses(s.rig, s.board, 30), s.board, camera_like_render());
    // 3240 is 30 pairs, times 2 eyes, times the 54 corners of a 9 × 6 board.
    std::printf("corner error against the truth, 30 blurred stereo pairs (3240 corners):\n");
    print_refinement_error("quarter spacing, 7..21 (engine rule)", pairs, s.board, {});
    print_refinement_error("half spacing, 7..21 (former rule)", pairs, s.board, {half_spacing});
  }
  {
    const auto pairs = render_pairs(s.rig, tilted_poses(s.board), s.board, camera_like_render());
    // The corner count is worked out from the board, because the number of tilted poses comes from
    // tilted_poses.
    std::printf("corner error against the truth, %zu tilted and close blurred stereo pairs (%zu corners):\n",
                pairs.size(), pairs.size() * 2 * s.board.cols * s.board.rows);
    print_refinement_error("quarter spacing, 7..21 (engine rule)", pairs, s.board, {});
    print_refinement_error("half spacing, 7..21 (former rule)", pairs, s.board, {half_spacing});
  }

  // Benchmark flags on the command line are parsed only here, after the printed comparisons have
  // already run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
