// The whole calibration pipeline for 15 stereo pairs at 1280x800: decode,
// detect, solve, finalize, on all cores and on one.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <opencv2/core.hpp>

#include "calib/image.h"
#include "calib/opencv_detect.h"
#include "calib/opencv_solve.h"
#include "calib/package.h"
#include "calib/parallel.h"
#include "calib/testing/synthetic_rig.h"

namespace {

using namespace calib;
using namespace calib::testing;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct StageTimes {
  double decode = 0, detect = 0, solve = 0, finalize = 0;
  double total() const { return decode + detect + solve + finalize; }
};

// The four stages run back to back, each with its own clock start; only decode and detect take the
// thread count.
StageTimes run_pipeline(const std::vector<std::vector<std::uint8_t>>& encoded, const StereoRig& rig,
                        const BoardSpec& board, unsigned threads, const std::filesystem::path& dir) {
  StageTimes t;
  auto start = Clock::now();
  std::vector<std::span<const std::uint8_t>> views(encoded.begin(), encoded.end());
  const auto decoded = decode_grayscale_images(views, threads);
  t.decode = since(start);

  start = Clock::now();
  std::vector<const GrayImage*> images;
  // The pointers point into decoded, which lives until the function returns, after detection has
  // finished with them.
  for (const auto& d : decoded) images.push_back(&d.value());
  const auto found = detect_chessboards_opencv(images, board.cols, board.rows, threads);
  t.detect = since(start);

  start = Clock::now();
  SolveRequest solve{{}, board.cols, board.rows, board.spacing};
  PackageRequest request;
  // found holds left and right in turn, one pair per two entries; i + 1 < size stops before an
  // unpaired last entry.
  for (std::size_t i = 0; i + 1 < found.size(); i += 2) {
    // A pair is skipped when either eye's board was missed, but names keep the pair's index: if
    // pair 3 fails, the poses go pose2, pose4.
    if (!found[i].has_value() || !found[i + 1].has_value()) continue;
    const auto& left = found[i].value().corners;
    const auto& right = found[i + 1].value().corners;
    // Solve and package receive the same names and corners, so the package describes exactly the
    // poses that were solved.
    solve.poses.push_back({"pose" + std::to_string(i / 2), left, right, rig.width, rig.height});
    request.poses.push_back({"pose" + std::to_string(i / 2), left, right});
  }
  std::vector<std::string> notes;
  const auto solved = solve_fisheye_stereo(solve, notes);
  t.solve = since(start);
  if (!solved) {
    std::printf("solve failed: %s\n", to_text(solved.error()).c_str());
    // The finalize share then stays 0, and print shows the time split over the first three stages.
    return t;
  }

  start = Clock::now();
  request.capture_dir = dir / "captures";
  request.calib_dir = dir / "calib";
  request.config = {board.spacing, 8, 50, 1};
  request.corners_per_row = board.cols;
  request.rows = board.rows;
  request.image_width = rig.width;
  request.image_height = rig.height;
  const auto outcome = finalize_calibration_package(
      request, assemble_stereo_solution(solve.poses.size(), solved->fit, solved->rectification, notes));
  t.finalize = since(start);
  // A failed or not-passed package is only reported; its time still counts, because the run
  // measures cost, not outcome.
  if (!outcome || !outcome->passed)
    std::printf("finalize: %s\n", outcome ? outcome->summary.c_str() : to_text(outcome.error()).c_str());
  return t;
}

void print(const char* name, const StageTimes& t) {
  const double total = t.total();
  std::printf("  %-10s %7.1f ms: decode %5.1f%%, detect %5.1f%%, solve %5.1f%%, finalize %5.1f%%\n", name,
              total * 1e3, 100 * t.decode / total, 100 * t.detect / total, 100 * t.solve / total,
              100 * t.finalize / total);
}

}  // namespace

int main() {
  const auto rig = reference_rig(1280, 800);
  const BoardSpec board;
  RenderOptions options = camera_like_render();
  const auto pairs = render_pairs(rig, varied_poses(rig, board, 15), board, options);
  const auto encoded = encode_pairs_png(pairs);
  // mkdtemp rewrites the XXXXXX in place, which needs a writable array rather than a string
  // literal.
  char pattern[] = "/tmp/lq-calib-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);

  std::printf("calibration pipeline, 15 stereo pairs at 1280x800 (PNG), %u cores\n",
              std::thread::hardware_concurrency());
  (void)run_pipeline(encoded, rig, board, 0, dir / "warm-up");  // first-call costs stay out of the figures
  const auto all = run_pipeline(encoded, rig, board, 0, dir / "all");
  // OpenCV's own thread pool is limited to one for the single-core run and restored afterwards, so
  // that run uses neither the pipeline's threads nor OpenCV's.
  const int opencv_threads = cv::getNumThreads();
  cv::setNumThreads(1);
  const auto one = run_pipeline(encoded, rig, board, 1, dir / "one");
  cv::setNumThreads(opencv_threads);
  print("all cores", all);
  print("one core", one);
  std::printf("  speed-up of all cores: %.2fx\n", one.total() / all.total());
  // The error_code overload reports a failed cleanup in ec instead of throwing at exit.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
