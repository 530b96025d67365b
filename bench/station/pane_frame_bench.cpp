// One 1280x800 depth member with padded rows through pane_to_station_frame
// (repack, 2nd/98th percentile range from a histogram) and on into its KVZD
// payload, beside memcpy of the same bytes and the range taken by sorting
// the valid samples (the plain reading of the nearest-rank rule). On a
// virtual machine most of the conversion's time is the first touch of its
// freshly allocated output; the memcpy baseline reuses its buffer.

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/station/ipc/camera_commands.h"
#include "app/station/live_camera/pane_frame.h"

namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 800;
constexpr std::uint32_t kStride = 2 * kWidth + 64;

station::PaneFrame depth_member() {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> depth(300, 6000);
  station::PaneFrame frame{.payload = std::vector<std::uint8_t>(std::size_t{kHeight} * kStride),
                           .frame_set_id = "1",
                           .width = kWidth,
                           .height = kHeight,
                           .stride = kStride,
                           .format = station::PaneFormat::Depth16Le};
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // One sample in eight carries no measurement, as at object edges.
      const std::uint16_t value = (x + y) % 8 == 0 ? 0 : static_cast<std::uint16_t>(depth(random));
      frame.payload[y * kStride + 2 * x] = static_cast<std::uint8_t>(value);
      frame.payload[y * kStride + 2 * x + 1] = static_cast<std::uint8_t>(value >> 8);
    }
  }
  return frame;
}

const station::PaneFrame& member() {
  static const station::PaneFrame frame = depth_member();
  return frame;
}

void BM_MemcpyOfTheMember(benchmark::State& state) {
  std::vector<std::uint8_t> out(member().payload.size());
  for (auto _ : state) {
    std::memcpy(out.data(), member().payload.data(), out.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_PaneToStationFrame(benchmark::State& state) {
  // The link hands the feed's own copy over, so the copy is not timed.
  for (auto _ : state) {
    state.PauseTiming();
    station::PaneFrame frame = member();
    state.ResumeTiming();
    benchmark::DoNotOptimize(station::pane_to_station_frame(station::StationPane::Depth, std::move(frame)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * member().payload.size()));
}

void BM_SortedRangeBaseline(benchmark::State& state) {
  // The same repack, with the range from sorting a copy of the valid samples.
  for (auto _ : state) {
    std::vector<std::uint16_t> valid;
    valid.reserve(std::size_t{kWidth} * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      const std::uint8_t* row = member().payload.data() + std::size_t{y} * kStride;
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::uint16_t value = static_cast<std::uint16_t>(row[2 * x] | (row[2 * x + 1] << 8));
        if (value != 0 && value != 65535) valid.push_back(value);
      }
    }
    std::sort(valid.begin(), valid.end());
    benchmark::DoNotOptimize(station::depth_percentile(valid, 2));
    benchmark::DoNotOptimize(station::depth_percentile(valid, 98));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * member().payload.size()));
}

void BM_KvzdPayload(benchmark::State& state) {
  auto frame = station::pane_to_station_frame(station::StationPane::Depth, member());
  const auto& depth = std::get<station::station_frame::DepthMap>(*frame);
  for (auto _ : state) benchmark::DoNotOptimize(station::kvzd_payload(depth));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * depth.samples.size() * 2));
}

}  // namespace

BENCHMARK(BM_MemcpyOfTheMember)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaneToStationFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortedRangeBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KvzdPayload)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
