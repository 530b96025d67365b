// Host depth utilities and point clouds at the camera's two depth sizes,
// each beside a memcpy of the bytes it writes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "kvz/kvz.h"
#include "sdk/tests/reference/naive_depth_filters.h"

namespace {

// A live-looking depth frame: two surfaces with noise and holes, either
// in short runs as occlusion shadows leave them (about 2%), or 3% scattered one by one
// (the worst case for the hole fill, whose per-block test then mispredicts).
std::vector<uint16_t> depth_frame(uint32_t width, uint32_t height, bool scattered_holes = false) {
  // Fixed seed 7 gives every run, and every benchmark in it, the same frame, so timings compare
  // like for like.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-6, 6);
  // Per-mille draw: a hole starts where it falls below 1 (0.1%) for runs, or below 30 (3%) for
  // single holes; runs of 4 to 36 pixels average 20, so the run case also ends near 2% of pixels.
  std::uniform_int_distribution<int> percent(0, 999);
  std::uniform_int_distribution<int> run_length(4, 36);
  std::vector<uint16_t> depth(uint64_t{width} * height);
  // Pixels left in the current hole; it is not reset at the end of a row, so a run can wrap into
  // the next row.
  int hole_run = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (hole_run == 0 && percent(random) < (scattered_holes ? 30 : 1)) hole_run = scattered_holes ? 1 : run_length(random);
      // The left half is a plane that deepens by one per row (900 + y) and the right half a flat
      // 2400, giving each row one edge at x = width / 2; for 640 wide, x 319 lies on the plane and
      // x 320 on the flat surface.
      const int surface = x < width / 2 ? 900 + static_cast<int>(y) : 2400;
      // Holes are stored as 0, and noise of up to ±6 is drawn only for pixels that are not holes.
      depth[uint64_t{y} * width + x] = hole_run > 0 ? 0 : static_cast<uint16_t>(surface + noise(random));
      if (hole_run > 0) --hole_run;
    }
  }
  return depth;
}

// One test frame sized by the benchmark's first two arguments, width then height.
struct Frame {
  uint32_t width, height;
  std::vector<uint16_t> depth;
  // width and height are declared before depth, so both are already set when depth_frame reads
  // them in the initialiser list.
  explicit Frame(const benchmark::State& state)
      : width(static_cast<uint32_t>(state.range(0))), height(static_cast<uint32_t>(state.range(1))),
        depth(depth_frame(width, height)) {}
  size_t count() const { return depth.size(); }
};

// Marks the run as skipped, with the library's last error text, whenever a call does not return
// KVZ_STATUS_OK.
void require_ok(benchmark::State& state, kvz_status status) {
  if (status != KVZ_STATUS_OK) state.SkipWithError(kvz_get_last_error());
}

// Throughput is iterations times output bytes per frame, so each benchmark lines up with the
// BM_Memcpy row of the same bytes per pixel.
void finish(benchmark::State& state, uint64_t bytes_per_frame) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_frame));
}

// Baseline: memcpy of a frame's output at this many bytes per pixel.
void BM_Memcpy(benchmark::State& state) {
  // The third argument is bytes per pixel; 1280 × 800 × 12 gives 12,288,000 bytes.
  const uint64_t bytes = uint64_t(state.range(0)) * state.range(1) * state.range(2);
  std::vector<char> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    // DoNotOptimize and ClobberMemory stop the compiler from dropping or merging copies whose
    // results are never read.
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  finish(state, bytes);
}

void BM_Threshold(benchmark::State& state) {
  Frame frame(state);
  std::vector<uint16_t> out(frame.count());
  for (auto _ : state) {
    // Input and output are the same buffers every iteration, and the two constants stay fixed at
    // both sizes.
    require_ok(state, kvz_depth_threshold(frame.depth.data(), frame.count(), 300, 2000, out.data(), out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, frame.count() * 2);
}

void BM_SpatialFilter(benchmark::State& state) {
  Frame frame(state);
  std::vector<uint16_t> out(frame.count());
  for (auto _ : state) {
    require_ok(state, kvz_depth_spatial_filter(frame.depth.data(), frame.width, frame.height, 20, out.data(),
                                               out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, frame.count() * 2);
}

void BM_SpatialFilterNaiveSort(benchmark::State& state) {
  Frame frame(state);
  std::vector<uint16_t> out(frame.count());
  for (auto _ : state) {
    // Reference version from the test tree with the same parameter 20; it returns no status and is
    // timed beside BM_SpatialFilter on the same frame.
    kvz::reference::spatial_filter(frame.depth.data(), frame.width, frame.height, 20, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, frame.count() * 2);
}

void BM_HoleFill(benchmark::State& state) {
  Frame frame(state);
  std::vector<uint16_t> out(frame.count());
  for (auto _ : state) {
    require_ok(state, kvz_depth_hole_fill(frame.depth.data(), frame.width, frame.height, 20, out.data(), out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, frame.count() * 2);
}

void BM_HoleFillScatteredHoles(benchmark::State& state) {
  Frame frame(state);
  // Swaps in the 3% scattered-hole frame; width and height are unchanged, so count() and the
  // output size still match.
  frame.depth = depth_frame(frame.width, frame.height, true);
  std::vector<uint16_t> out(frame.count());
  for (auto _ : state) {
    require_ok(state, kvz_depth_hole_fill(frame.depth.data(), frame.width, frame.height, 20, out.data(), out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, frame.count() * 2);
}

void BM_TemporalFilter(benchmark::State& state) {
  Frame frame(state);
  // Fields are positional in the struct's declared order, led by its own size and the ABI version.
  const kvz_temporal_filter_config config{sizeof config, KVZ_ABI_VERSION, frame.width, frame.height, 0.4f, 20, 2};
  kvz_temporal_filter* filter = nullptr;
  // One filter is created before timing, fed the same frame on every iteration and destroyed after
  // the loop.
  require_ok(state, kvz_temporal_filter_create(&config, &filter));
  std::vector<uint16_t> out(frame.count());
  for (auto _ : state) {
    require_ok(state, kvz_temporal_filter_apply(filter, frame.depth.data(), frame.count(), out.data(), out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  kvz_temporal_filter_destroy(filter);
  finish(state, frame.count() * 2);
}

void BM_ColorizeDepthTurbo(benchmark::State& state) {
  Frame frame(state);
  // Three bytes per pixel of RGB output.
  std::vector<uint8_t> rgb(frame.count() * 3);
  for (auto _ : state) {
    require_ok(state, kvz_colorize_depth(frame.depth.data(), frame.count(), 500, 4000, KVZ_COLOR_MAP_TURBO,
                                         rgb.data(), rgb.size()));
    benchmark::DoNotOptimize(rgb.data());
  }
  finish(state, frame.count() * 3);
}

void BM_ApplyColorMapGrayToRgba(benchmark::State& state) {
  Frame frame(state);
  std::vector<uint8_t> gray(frame.count());
  // The gray input is depth shifted right by 4, so 2400 becomes 150 and holes stay 0.
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<uint8_t>(frame.depth[i] >> 4);
  std::vector<uint8_t> rgba(frame.count() * 4);
  // Row stride is width bytes for GRAY8 and width × 4 for RGBA8, with no padding; the last field
  // is the buffer length.
  const kvz_image_view in{sizeof in, KVZ_ABI_VERSION, KVZ_PIXEL_FORMAT_GRAY8, frame.width, frame.height,
                          frame.width, gray.data(), gray.size()};
  const kvz_image_view out{sizeof out, KVZ_ABI_VERSION, KVZ_PIXEL_FORMAT_RGBA8, frame.width, frame.height,
                           frame.width * 4, rgba.data(), rgba.size()};
  for (auto _ : state) {
    require_ok(state, kvz_apply_color_map(&in, KVZ_COLOR_MAP_MAGMA, &out));
    benchmark::DoNotOptimize(rgba.data());
  }
  finish(state, frame.count() * 4);
}

// Synthetic intrinsics: two values of 0.75 × width, then the image centre; for 640x400 that gives
// 480, 480, 320, 200.
kvz_intrinsics intrinsics_of(const Frame& frame) {
  return {sizeof(kvz_intrinsics), KVZ_ABI_VERSION, frame.width, frame.height, 0.75f * frame.width,
          0.75f * frame.width, frame.width / 2.0f, frame.height / 2.0f};
}

// Shared body of the cached-rays and rebuild-rays variants, which differ only in the reset inside
// the loop.
void point_cloud_filter(benchmark::State& state, bool rebuild_every_frame) {
  Frame frame(state);
  const kvz_intrinsics intrinsics = intrinsics_of(frame);
  const kvz_point_cloud_filter_config config{sizeof config, KVZ_ABI_VERSION, 1, 0, 1.0f};
  kvz_point_cloud_filter* filter = nullptr;
  require_ok(state, kvz_point_cloud_filter_create(&config, &filter));
  // Three floats, 12 bytes, per pixel; the capacity passed to each call is counted in points,
  // frame.count(), not in floats.
  std::vector<float> points(frame.count() * 3);
  // The first apply builds the table; a cached run never pays for it again.
  require_ok(state, kvz_point_cloud_filter_apply(filter, frame.depth.data(), frame.count(), &intrinsics,
                                                 points.data(), frame.count()));
  for (auto _ : state) {
    // Resetting inside the timed loop makes every apply pay for the reset and for the rebuild that
    // the warm-up apply spared the cached variant.
    if (rebuild_every_frame) kvz_point_cloud_filter_reset(filter);
    require_ok(state, kvz_point_cloud_filter_apply(filter, frame.depth.data(), frame.count(), &intrinsics,
                                                   points.data(), frame.count()));
    benchmark::DoNotOptimize(points.data());
  }
  kvz_point_cloud_filter_destroy(filter);
  // 12 bytes per pixel, matching the 12-byte memcpy row.
  finish(state, frame.count() * 12);
}

void BM_PointCloudFilterCachedRays(benchmark::State& state) { point_cloud_filter(state, false); }
void BM_PointCloudFilterRebuildRays(benchmark::State& state) { point_cloud_filter(state, true); }

void BM_PointCloudGenerate(benchmark::State& state) {
  Frame frame(state);
  const kvz_intrinsics intrinsics = intrinsics_of(frame);
  std::vector<float> points(frame.count() * 3);
  for (auto _ : state) {
    require_ok(state, kvz_point_cloud_generate(frame.depth.data(), frame.count(), &intrinsics, points.data(),
                                               frame.count()));
    benchmark::DoNotOptimize(points.data());
  }
  finish(state, frame.count() * 12);
}

// The two sizes every frame benchmark runs at, reported in microseconds.
void frame_sizes(benchmark::internal::Benchmark* b) { b->Args({1280, 800})->Args({640, 400})->Unit(benchmark::kMicrosecond); }

void memcpy_sizes(benchmark::internal::Benchmark* b) {
  // 2, 3, 4 and 12 bytes per pixel match the uint16, RGB, RGBA and three-float outputs, giving
  // eight memcpy rows across both sizes.
  for (const int bytes_per_pixel : {2, 3, 4, 12}) {
    b->Args({1280, 800, bytes_per_pixel})->Args({640, 400, bytes_per_pixel});
  }
  b->ArgNames({"w", "h", "bytes_per_px"})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Memcpy)->Apply(memcpy_sizes);
BENCHMARK(BM_Threshold)->Apply(frame_sizes);
BENCHMARK(BM_SpatialFilter)->Apply(frame_sizes);
BENCHMARK(BM_SpatialFilterNaiveSort)->Apply(frame_sizes);
BENCHMARK(BM_HoleFill)->Apply(frame_sizes);
BENCHMARK(BM_HoleFillScatteredHoles)->Apply(frame_sizes);
BENCHMARK(BM_TemporalFilter)->Apply(frame_sizes);
BENCHMARK(BM_ColorizeDepthTurbo)->Apply(frame_sizes);
BENCHMARK(BM_ApplyColorMapGrayToRgba)->Apply(frame_sizes);
BENCHMARK(BM_PointCloudFilterCachedRays)->Apply(frame_sizes);
BENCHMARK(BM_PointCloudFilterRebuildRays)->Apply(frame_sizes);
BENCHMARK(BM_PointCloudGenerate)->Apply(frame_sizes);

}  // namespace

BENCHMARK_MAIN();
