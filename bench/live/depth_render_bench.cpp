// The host depth render of one 1280×800 frame on one core, stage by stage:
// packing, the colour pass over a fixed range, the automatic range, the
// SDK's spatial filter, hole filling with radius 2, and the whole render with
// both filters and the automatic range; each beside a memcpy of the frame's
// input (2 MB) and output (4 MB) measured in the same run.
//
// Goals: the whole render within 12 ms, so render and delivery fit the
// camera's 33 ms; the colour pass within 3 × the memcpy of its output.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "app/depth_filters/depth_render.h"
#include "app/depth_filters/hole_filling.h"
#include "app/depth_filters/render_stages.h"

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 800;
constexpr std::size_t kPixels = std::size_t{kWidth} * kHeight;

// A live-looking frame: a slanted floor and a box with noise, about 3 %
// holes in short runs as occlusion shadows leave them, and a few speckles.
std::vector<std::uint8_t> depth_payload() {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> noise(-6, 6);
  std::uniform_int_distribution<int> percent(0, 999);
  std::uniform_int_distribution<int> run(2, 20);
  std::vector<std::uint8_t> payload(kPixels * 2);
  int hole = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      if (hole == 0 && percent(random) < 3) hole = run(random);
      const bool box = x > 400 && x < 900 && y > 200 && y < 600;
      int value = box ? 1200 + noise(random) : 2000 + static_cast<int>(y) * 2 + noise(random);
      if (percent(random) == 0) value = 6000;
      if (hole > 0) {
        value = 0;
        --hole;
      }
      std::memcpy(payload.data() + 2 * (std::size_t{y} * kWidth + x), &value, 2);
    }
  }
  return payload;
}

std::vector<std::uint8_t> palette() {
  std::vector<std::uint8_t> out(depth::kPaletteBytes);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13);
  return out;
}

struct Fixture {
  std::vector<std::uint8_t> payload = depth_payload();
  std::vector<std::uint8_t> colours = palette();
  depth::DepthFrame frame{kWidth, kHeight, kWidth * 2, payload};
  depth::DepthRenderScratch scratch;
  Fixture() { depth::pack_depth_rows(frame, scratch.packed); }
};

void memcpy_bytes(benchmark::State& state, std::size_t bytes) {
  std::vector<char> from(bytes, 1);
  std::vector<char> to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_MemcpyInput2MB(benchmark::State& state) { memcpy_bytes(state, kPixels * 2); }
void BM_MemcpyOutput4MB(benchmark::State& state) { memcpy_bytes(state, kPixels * 4); }

void BM_Pack(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    depth::pack_depth_rows(f.frame, f.scratch.packed);
    benchmark::DoNotOptimize(f.scratch.packed.data());
  }
}

// The table for the range and the pixel pass, into an output of its own.
void BM_ColourFixedRange(benchmark::State& state) {
  Fixture f;
  std::vector<std::uint8_t> out(kPixels * 4);
  for (auto _ : state) {
    depth::build_colour_table(f.scratch.colour_table, f.colours, depth::DisplayRange{300, 5000});
    depth::colour_pixels(f.scratch.packed, f.scratch.colour_table, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void BM_AutomaticRange(benchmark::State& state) {
  Fixture f;
  const depth::DepthRenderOptions options{.auto_range = true};
  for (auto _ : state) {
    auto range = depth::automatic_display_range(f.scratch.packed, options, f.scratch.histogram, f.scratch.smoothing);
    f.scratch.smoothing = range.next;
    benchmark::DoNotOptimize(range);
  }
}

void BM_SpatialFilter(benchmark::State& state) {
  Fixture f;
  std::vector<std::uint16_t> out(kPixels);
  for (auto _ : state) {
    if (kvz_depth_spatial_filter(f.scratch.packed.data(), kWidth, kHeight, 30, out.data(), out.size()) !=
        KVZ_STATUS_OK) {
      state.SkipWithError(kvz_get_last_error());
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// Two rounds over a fresh copy of the frame each time, the copy included.
void BM_HoleFillingRadius2(benchmark::State& state) {
  Fixture f;
  std::vector<std::uint16_t> image;
  std::vector<std::uint16_t> work;
  for (auto _ : state) {
    image = f.scratch.packed;
    depth::fill_holes(image, work, kWidth, kHeight, 2, 40);
    benchmark::DoNotOptimize(image.data());
  }
}

void render_with(benchmark::State& state, const depth::DepthRenderOptions& options) {
  Fixture f;
  for (auto _ : state) {
    auto render = depth::render_depth_rgba(f.frame, options, f.colours, f.scratch);
    if (!render) {
      state.SkipWithError("render failed");
      break;
    }
    auto payload = depth::encode_depth_rgba_payload(std::move(*render));
    benchmark::DoNotOptimize(payload.data());
  }
}

// Everything the page's depth pane asks for, KVZR header included.
void BM_WholeRender(benchmark::State& state) {
  render_with(state, depth::DepthRenderOptions{.auto_range = true,
                                               .spatial_filter = true,
                                               .spatial_filter_delta_mm = 30,
                                               .hole_filling = true,
                                               .hole_filling_radius = 2,
                                               .hole_filling_delta_mm = 40});
}

// The same with neither filter: packing, the automatic range and colour.
void BM_WholeRenderNoFilters(benchmark::State& state) {
  render_with(state, depth::DepthRenderOptions{.auto_range = true});
}

BENCHMARK(BM_MemcpyInput2MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyOutput4MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColourFixedRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AutomaticRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpatialFilter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HoleFillingRadius2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeRender)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeRenderNoFilters)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
