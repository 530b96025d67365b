// The stream's per-frame CPU work beside a plain memcpy of the same bytes:
// the Depth16 read path (backward trailer search plus packed row copy) for a
// 1280x800 frame, padded and unpadded, and the MJPEG marker walk plus copy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "stream/sync_wire.h"

namespace {

constexpr std::size_t kWidth = 1280, kHeight = 800;

std::vector<std::uint8_t> depth_buffer(std::size_t stride) {
  std::vector<std::uint8_t> bytes(stride * kHeight);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  // A trailer over the last pixels, as the camera writes it.
  const std::uint8_t header[8] = {'K', 'V', 'Z', 'F', 1, 20, 0, 0};
  std::uint8_t* trailer = bytes.data() + (kHeight - 1) * stride + 2 * kWidth - 20;
  std::memcpy(trailer, header, 8);
  const std::uint64_t time = 123456;
  std::memcpy(trailer + 8, &time, 8);
  std::uint32_t hash = 0x811c9dc5u;
  for (int i = 0; i < 16; ++i) hash = (hash ^ trailer[i]) * 16777619u;
  std::memcpy(trailer + 16, &hash, 4);
  return bytes;
}

void depth_read(benchmark::State& state) {
  const std::size_t stride = 2 * kWidth + static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> buffer = depth_buffer(stride);
  std::vector<std::uint8_t> payload(2 * kWidth * kHeight);
  for (auto _ : state) {
    const auto trailer = kvz::find_depth_trailer(buffer);
    kvz::pack_depth_rows(buffer, stride, 2 * kWidth, kHeight, payload.data(), trailer);
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(depth_read)->Arg(0)->Arg(64);

void memcpy_baseline(benchmark::State& state) {
  const std::vector<std::uint8_t> buffer(static_cast<std::size_t>(state.range(0)), 1);
  std::vector<std::uint8_t> copy(buffer.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), buffer.data(), buffer.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(memcpy_baseline)->Arg(2 * kWidth * kHeight)->Arg(200'000);

void mjpeg_read(benchmark::State& state) {
  // SOI, a few header segments, SOS and 200 kB of entropy data, EOI.
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
  jpeg.resize(jpeg.size() + 14, 0);
  jpeg.insert(jpeg.end(), {0xFF, 0xDB, 0x00, 0x43});
  jpeg.resize(jpeg.size() + 65, 3);
  jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0x00, 0x08});
  jpeg.resize(200'000 - 2, 0x55);
  jpeg.insert(jpeg.end(), {0xFF, 0xD9});
  std::vector<std::uint8_t> payload;
  for (auto _ : state) {
    const kvz::JpegScan scan = kvz::scan_jpeg(jpeg);
    benchmark::DoNotOptimize(scan);
    payload.assign(jpeg.begin(), jpeg.end());
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg.size()));
}
BENCHMARK(mjpeg_read);

}  // namespace

BENCHMARK_MAIN();
