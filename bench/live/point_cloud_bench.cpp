// The live point cloud at 1280x800 (intrinsics calibrated at that size) for
// decimations 1, 2, 4, 8 converted straight into its KVZP payload, as the
// live pane gets it, beside a memcpy of the payload bytes; the PLY export of one million points before its fsync,
// beside a plain write of the same bytes, and the fsync on its own.
// Goals: decimation 1 within 10 ms a frame (the recorder converts every
// frame set at 30 fps); the export before the fsync at least 1 GB/s.
// LQ_BENCH_DIR picks the directory the files go to (default: the temporary
// directory, which may be a tmpfs: point it at a disk for real fsyncs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/point_cloud/depth_to_points.h"
#include "app/point_cloud/point_cloud_payload.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kWidth = 1280, kHeight = 800;
constexpr live::DepthIntrinsics kIntrinsics{kWidth, kHeight, 800.0f, 800.0f, 640.0f, 400.0f};

// A box face at 0.6 m before a wall at 1 m, with a hole of each kind.
const std::vector<std::uint16_t>& box_scene() {
  static const std::vector<std::uint16_t> depth = [] {
    std::vector<std::uint16_t> d(std::size_t{kWidth} * kHeight, 1000);
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint16_t& v = d[std::size_t{y} * kWidth + x];
        if (x >= 480 && x < 800 && y >= 300 && y < 500) v = 600;
        if (x < 16 && y < 16) v = 0;
        if (x >= kWidth - 16 && y < 16) v = 65535;
      }
    return d;
  }();
  return depth;
}

live::DepthMember depth_member() {
  const auto& depth = box_scene();
  return {std::as_bytes(std::span(depth)), kWidth, kHeight, 2 * kWidth};
}

std::size_t payload_size(std::uint32_t decimation) {
  auto filter = live::create_point_cloud_filter(decimation);
  auto cloud = live::depth_to_points(1, depth_member(), kIntrinsics, decimation, 0, 0, filter->get());
  return live::kKvzpHeaderSize + sizeof(live::Point) * cloud->points.size();
}

void cloud_and_kvzp(benchmark::State& state) {
  const auto decimation = static_cast<std::uint32_t>(state.range(0));
  auto filter = live::create_point_cloud_filter(decimation);
  if (!filter) return state.SkipWithError(filter.error().c_str());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto payload = live::depth_to_point_cloud_payload(1, depth_member(), kIntrinsics, decimation, 0, 0, filter->get());
    bytes = payload->size();
    benchmark::DoNotOptimize(payload->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["points"] = static_cast<double>((bytes - live::kKvzpHeaderSize) / sizeof(live::Point));
}
BENCHMARK(cloud_and_kvzp)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void memcpy_of_the_payload(benchmark::State& state) {
  const std::size_t bytes = payload_size(static_cast<std::uint32_t>(state.range(0)));
  std::vector<std::uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(memcpy_of_the_payload)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

// One million points, as an export of a large cloud writes them.
const live::LivePointCloud& million_points() {
  static const live::LivePointCloud cloud = [] {
    live::LivePointCloud c{std::vector<live::Point>(1'000'000), 7, 1};
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      const float t = static_cast<float>(i);
      c.points[i] = {std::sin(t) * 0.5f, std::cos(t) * 0.3f, 0.6f + static_cast<float>(i % 400) / 1000.0f};
    }
    return c;
  }();
  return cloud;
}

fs::path bench_dir() {
  const char* chosen = std::getenv("LQ_BENCH_DIR");
  const fs::path dir = fs::path(chosen ? chosen : fs::temp_directory_path().string()) /
                       ("lq-cloud-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

std::atomic<std::uint64_t> g_counter{0};
fs::path fresh_file(const fs::path& dir) { return dir / ("cloud-" + std::to_string(g_counter++) + ".ply"); }

int skip_fsync(int) { return 0; }

void ply_export_before_fsync(benchmark::State& state) {
  const fs::path dir = bench_dir();
  base::FileOps ops = base::real_file_ops();
  ops.fsync = skip_fsync;
  const auto& cloud = million_points();
  const std::size_t bytes = live::ply_header(cloud).size() + sizeof(live::Point) * cloud.points.size();
  for (auto _ : state) {
    const fs::path out = fresh_file(dir);
    if (auto written = live::export_point_cloud_ply(cloud, out.string(), &ops); !written) {
      state.SkipWithError(shell::error_text(written.error()).c_str());
      break;
    }
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(ply_export_before_fsync)->Unit(benchmark::kMillisecond);

// The same bytes with one open, two writes and a close.
void plain_write(benchmark::State& state) {
  const fs::path dir = bench_dir();
  const auto& cloud = million_points();
  const std::string header = live::ply_header(cloud);
  const auto points = std::as_bytes(std::span(cloud.points));
  for (auto _ : state) {
    const fs::path out = fresh_file(dir);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size()) ||
        ::write(fd, points.data(), points.size()) != static_cast<ssize_t>(points.size())) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>((header.size() + points.size()) * state.iterations()));
}
BENCHMARK(plain_write)->Unit(benchmark::kMillisecond);

// The file's fsync alone, right after its 12 MB were written.
void fsync_of_the_export(benchmark::State& state) {
  const fs::path dir = bench_dir();
  const auto& cloud = million_points();
  const auto points = std::as_bytes(std::span(cloud.points));
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = fresh_file(dir);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, points.data(), points.size()) != static_cast<ssize_t>(points.size())) {
      state.SkipWithError("write failed");
      break;
    }
    state.ResumeTiming();
    ::fsync(fd);
    state.PauseTiming();
    ::close(fd);
    fs::remove(out);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(fsync_of_the_export)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
