// A calibration run's capture processing per left/right pair: the two
// decodes and two detections every grab of a pose costs, through the run's
// own capture of one pose (a grab, then the stillness re-check's grab, on a
// manual clock so the 0.7 s wait costs nothing), on the station rig's
// pictures at both infrared sizes. Beside it, OpenCV's bare
// findChessboardCorners on the same grey pictures. The re-check waits 0.7 s
// between grabs: a pair's processing must stay well inside it (goal: median
// within 250 ms a pair at 1280x800).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <opencv2/calib3d.hpp>

#include <atomic>
#include <map>

#include "app/station/config/tests/config_text.h"
#include "app/station/run/capture.h"
#include "app/station/run/tests/scripted_camera.h"
#include "base/clock.h"
#include "calib/image.h"
#include "calib/opencv_detect.h"
#include "calib/testing/encode_jpeg.h"
#include "tools/station_rig/station_rig.h"

namespace {

namespace fs = std::filesystem;

struct Pictures {
  calib::GrayImage left, right;
  std::vector<std::uint8_t> left_jpeg, right_jpeg;
};

// The rig's board with the arm at park, as the camera's eyes send it.
const Pictures& pictures(std::uint32_t width, std::uint32_t height) {
  static std::map<std::uint32_t, Pictures> made;
  auto found = made.find(width);
  if (found != made.end()) return found->second;
  station_rig::RigOptions options;
  const auto rig = calib::testing::reference_rig(width, height);
  const auto pair = calib::testing::render_pair(rig, station_rig::board_pose(options.model, options.model.park),
                                                options.board, options.render);
  Pictures p{pair.left.image, pair.right.image, calib::testing::encode_jpeg_gray(pair.left.image),
             calib::testing::encode_jpeg_gray(pair.right.image)};
  return made.emplace(width, std::move(p)).first->second;
}

// Both infrared sizes, medians of five repetitions in wall time.
void at_both_sizes(benchmark::internal::Benchmark* b) {
  b->Args({640, 400})
      ->Args({1280, 800})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5)
      ->Repetitions(5)
      ->UseRealTime()
      ->ReportAggregatesOnly(true);
}

// The pictures at the benchmark's size.
const Pictures& pictures(const benchmark::State& state) {
  return pictures(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
}
std::string size_label(const benchmark::State& state, std::string_view what) {
  return fmt::format("{}x{}, {}", state.range(0), state.range(1), what);
}

void per_pair(benchmark::State& state, std::int64_t pairs) {
  state.counters["per_pair"] =
      benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_CapturePose(benchmark::State& state) {
  const Pictures& p = pictures(state);
  auto camera = std::make_shared<station::testing::ScriptedCamera>();
  camera->push(std::pair{station::StationFrame{station::station_frame::Image{p.left_jpeg}},
                         station::StationFrame{station::station_frame::Image{p.right_jpeg}}});
  const base::ManualClock clock;
  const std::atomic<bool> cancel{false};
  station::Locked<station::RunStatus> status;
  station::testing::TempDir dir;
  const station::CaptureRequest request{.camera = camera.get(),
                                        .clock = &clock,
                                        .cancel_requested = &cancel,
                                        .status = &status,
                                        .run_dir = dir.path(),
                                        .base_name = "middle-center",
                                        .message_prefix = "Pose 1/1 - middle.center",
                                        .pattern = {.cols = 8, .rows = 6},
                                        .min_pitch_px = 8.0,
                                        .retry_scales = {0.5, 1, 2, 3}};
  for (auto _ : state) {
    auto result = station::capture_pose(request);
    if (!std::holds_alternative<station::capture_result::Captured>(result)) {
      state.SkipWithError("the rig's board was not captured");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  // A still board is captured on its second grab: two pairs a capture.
  per_pair(state, 2);
  state.SetLabel(size_label(state, "the run's capture (2 pairs)"));
}
BENCHMARK(BM_CapturePose)
->Apply(at_both_sizes);

// The same two decodes and detections without the capture around them
// (grab, file writes, stillness comparison).
void BM_DecodeAndDetectPair(benchmark::State& state) {
  const Pictures& p = pictures(state);
  for (auto _ : state) {
    auto left = calib::decode_grayscale_image(p.left_jpeg);
    auto right = calib::decode_grayscale_image(p.right_jpeg);
    if (!left || !right) {
      state.SkipWithError("the rig's JPEG did not decode");
      break;
    }
    auto left_corners = calib::detect_chessboard_opencv(*left, 8, 6);
    auto right_corners = calib::detect_chessboard_opencv(*right, 8, 6);
    if (!left_corners || !right_corners) {
      state.SkipWithError("the rig's board was not detected");
      break;
    }
    benchmark::DoNotOptimize(left_corners);
    benchmark::DoNotOptimize(right_corners);
  }
  per_pair(state, 1);
  state.SetLabel(size_label(state, "decode and detect both eyes"));
}
BENCHMARK(BM_DecodeAndDetectPair)
->Apply(at_both_sizes);

void BM_BareFindChessboardCorners(benchmark::State& state) {
  const Pictures& p = pictures(state);
  const auto grey = [](const calib::GrayImage& image) {
    return cv::Mat(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC1,
                   const_cast<std::uint8_t*>(image.pixels.data()));
  };
  const cv::Mat left = grey(p.left), right = grey(p.right);
  std::vector<cv::Point2f> corners;
  for (auto _ : state) {
    bool found = cv::findChessboardCorners(left, cv::Size(8, 6), corners);
    found = cv::findChessboardCorners(right, cv::Size(8, 6), corners) && found;
    if (!found) {
      state.SkipWithError("OpenCV found no board");
      break;
    }
    benchmark::DoNotOptimize(corners);
  }
  per_pair(state, 1);
  state.SetLabel(size_label(state, "bare findChessboardCorners on both grey eyes"));
}
BENCHMARK(BM_BareFindChessboardCorners)
->Apply(at_both_sizes);

}  // namespace

BENCHMARK_MAIN();
