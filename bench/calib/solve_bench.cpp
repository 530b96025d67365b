// Solve time against the number of stereo pairs.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "calib/opencv_detect.h"
#include "calib/opencv_solve.h"
#include "calib/testing/synthetic_rig.h"

namespace {

using namespace calib;
using namespace calib::testing;

// Renders 30 pairs and detects them once; only pairs whose two eyes were both found are kept,
// named by their rendered index.
const std::vector<PoseCorners>& detected_poses() {
  static const std::vector<PoseCorners> poses = [] {
    const auto rig = reference_rig(1280, 800);
    const BoardSpec board;
    RenderOptions options = camera_like_render();
    const auto pairs = render_pairs(rig, varied_poses(rig, board, 30), board, options);
    const auto images = pair_images(pairs);
    const auto found = detect_chessboards_opencv(images, board.cols, board.rows);
    std::vector<PoseCorners> out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      // Detection results alternate left and right, so pair i sits at 2i and 2i + 1.
      const auto& left = found[2 * i];
      const auto& right = found[2 * i + 1];
      if (left.has_value() && right.has_value())
        out.push_back({"pose" + std::to_string(i), left.value().corners, right.value().corners, 1280, 800});
    }
    return out;
  }();
  return poses;
}

void BM_SolveFisheyeStereo(benchmark::State& state) {
  const auto& all = detected_poses();
  // Fields are poses, columns, rows and spacing, in the same order as the request the pipeline run
  // builds.
  SolveRequest request{{}, 9, 6, 30};
  // If fewer pairs were detected than asked for, the run uses all of them, and the pairs counter
  // shows how many that was.
  const auto count = std::min<std::size_t>(static_cast<std::size_t>(state.range(0)), all.size());
  for (std::size_t i = 0; i < count; ++i) request.poses.push_back(all[i]);
  double rms = 0;
  for (auto _ : state) {
    std::vector<std::string> notes;
    auto solved = solve_fisheye_stereo(request, notes);
    if (!solved) {
      // Returning right away is needed: after SkipWithError the loop must not run again.
      state.SkipWithError(to_text(solved.error()).c_str());
      return;
    }
    // Only the last iteration's RMS is reported.
    rms = solved->fit.stereo_rms;
  }
  state.counters["pairs"] = static_cast<double>(request.poses.size());
  state.counters["stereo_rms_px"] = rms;
}
BENCHMARK(BM_SolveFisheyeStereo)->Arg(8)->Arg(15)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  std::printf("fisheye stereo solve on rendered 1280x800 pairs (9x6 board, 54 corners per eye); baseline: the\n"
              "detection of one pair costs a few ms (calib_detect_bench)\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
