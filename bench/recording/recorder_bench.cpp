// Frame sets per second the recorder sustains for three 1280×800 streams with
// the full point cloud, written to tmpfs, against the camera's 30 fps; and
// the bytes one frame set takes on disk, which set the disk bandwidth a
// recording needs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "app/recording/frame_set_writer.h"
#include "app/recording/tests/recording_fixtures.h"

namespace {

using namespace recording;

// Each iteration builds a fresh recorder and 30 frame sets outside the timing. Only writing the
// sets and finishing the recorder are timed. The file's size is then added to the totals and the
// file removed, also untimed.
void BM_RecordFrameSets(benchmark::State& state) {
  // Argument 1 adds synthetic calibration to the config, and the ArgName reports this as
  // with_point_cloud.
  const bool with_calibration = state.range(0) != 0;
  const std::filesystem::path dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  const live::DepthIntrinsics depth{1280, 800, 760.0f, 760.0f, 640.0f, 400.0f};
  std::uint64_t frame_sets = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto target = dir / ("lq-recorder-bench-" + std::to_string(::getpid()));
    std::filesystem::remove(target.string() + ".mcap");
    RecorderConfig config;
    config.destination = target;
    config.serial = "KVZ00112233445566AA";
    config.selection = StreamSelection::all();
    config.device_anchor_us = 1;
    config.epoch_anchor_ns = 1;
    if (with_calibration) config.calibration = test_support::synthetic_calibration(1280, 800, depth);
    auto recorder = open_recorder(std::move(config));
    std::vector<RecordedFrameSet> sets;
    // Timestamps start at 1 and are spaced 33'333 apart, which is 1'000'000 / 30 rounded down.
    for (std::uint64_t i = 0; i < 30; ++i)
      sets.push_back(test_support::frame_set(i, 1 + i * 33'333, 1280, 800, 1280, 800, 1, 150'000));
    state.ResumeTiming();
    for (const auto& set : sets) {
      if (!write_frame_set(**recorder, set)) state.SkipWithError("write failed");
    }
    (void)finish_recorder(**recorder);
    state.PauseTiming();
    frame_sets += sets.size();
    // The size is read from the .mcap.part file that finish_recorder leaves here.
    bytes += std::filesystem::file_size(target.string() + ".mcap.part");
    std::filesystem::remove(target.string() + ".mcap.part");
    state.ResumeTiming();
  }
  // kIsRate divides the frame-set total by the measured real time. For example, 30 sets written in
  // 0.5 s gives 60, to compare with camera_fps.
  state.counters["frame_sets_per_s"] = benchmark::Counter(static_cast<double>(frame_sets), benchmark::Counter::kIsRate);
  // Average size per set: 30 sets in a 45 MB file give 1.5 MB each.
  state.counters["bytes_per_frame_set"] = static_cast<double>(bytes) / static_cast<double>(frame_sets);
  state.counters["camera_fps"] = 30;
}

BENCHMARK(BM_RecordFrameSets)->ArgName("with_point_cloud")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
