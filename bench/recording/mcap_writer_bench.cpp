// MCAP writer throughput on tmpfs beside a plain write() of the same bytes.
// The writer should cost little beyond its one copy into the chunk, so the
// disk, not the writer, limits a recording.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "app/recording/crc32.h"
#include "app/recording/descriptor_set.h"
#include "app/recording/mcap_writer.h"
#include "app/recording/messages.h"

namespace {

// Each timed iteration writes this many payloads into one file, and the byte counters count only
// these payloads (64 × the argument), so both write benchmarks report the same figure per
// iteration.
constexpr int kMessagesPerFile = 64;

// Prefers /dev/shm when it exists, so the writes land on tmpfs. The pid in the name keeps
// concurrent runs apart, and every iteration reuses the same path.
std::filesystem::path scratch_path() {
  const std::filesystem::path dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  return dir / ("lq-mcap-bench-" + std::to_string(::getpid()));
}

// Reopens with O_TRUNC each iteration and loops on partial writes until each payload is fully
// written. The fsync and close are inside the timing. With 300'000 as the argument, one iteration
// writes 19.2 MB.
void BM_PlainWrite(benchmark::State& state) {
  const std::vector<std::byte> payload(static_cast<std::size_t>(state.range(0)), std::byte{0x42});
  const auto path = scratch_path();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int i = 0; i < kMessagesPerFile; ++i) {
      for (std::size_t done = 0; done < payload.size();) {
        const ssize_t n = ::write(fd, payload.data() + done, payload.size() - done);
        if (n <= 0) state.SkipWithError("write failed");
        done += static_cast<std::size_t>(n);
      }
    }
    ::fsync(fd);
    ::close(fd);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(state.iterations() * kMessagesPerFile * state.range(0));
}

// The image message is encoded once, outside the loop. Each iteration then builds a whole file:
// open, schema, channel, 64 messages and finish. Bytes processed counts only the payload, not the
// MCAP records around it.
void BM_McapWriter(benchmark::State& state) {
  const std::vector<std::byte> payload(static_cast<std::size_t>(state.range(0)), std::byte{0x42});
  const auto path = scratch_path();
  const auto message = recording::encode(recording::CompressedImage{{}, payload, "jpeg", "left_ir"});
  const auto segments = message.segments();
  for (auto _ : state) {
    // Open uses O_EXCL, which fails if the previous iteration's file is still there, so it is
    // removed first.
    std::filesystem::remove(path);
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    auto writer = recording::mcap::Writer::open(std::move(fd), path.string(), {.profile = "vorlix.stereo.v2"});
    const auto schema = writer->add_schema("foxglove.CompressedImage", "protobuf", recording::recording_descriptor_set());
    const auto channel = writer->add_channel(*schema, "/vorlix/left_ir/image_compressed", "protobuf");
    for (int i = 0; i < kMessagesPerFile; ++i) {
      // The loop index is passed as the message's numeric arguments.
      if (!writer->write_message(*channel, static_cast<std::uint32_t>(i), i, i, segments)) state.SkipWithError("write failed");
    }
    if (!writer->finish()) state.SkipWithError("finish failed");
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(state.iterations() * kMessagesPerFile * state.range(0));
}

// The chunk CRC: ours beside zlib's, over one chunk's worth of records.
template <std::uint32_t (*Crc)(std::uint32_t, std::span<const std::byte>)>
void BM_Crc32(benchmark::State& state) {
  // 786'432 bytes is 768 KiB of one repeated byte value.
  const std::vector<std::byte> chunk(786'432, std::byte{0x5A});
  for (auto _ : state) benchmark::DoNotOptimize(Crc(0, chunk));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
}
// Both instantiations hash the same buffer. The Name calls tell them apart in the output.
BENCHMARK(BM_Crc32<recording::crc32_reference>)->Name("BM_Crc32/zlib");
BENCHMARK(BM_Crc32<recording::crc32>)->Name("BM_Crc32/folding");

// Real time includes the time blocked in write and fsync, which CPU time would leave out.
BENCHMARK(BM_PlainWrite)->Arg(300'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_McapWriter)->Arg(300'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
