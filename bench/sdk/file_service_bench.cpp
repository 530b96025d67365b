// The host's share of file-service transfers, apart from the USB link:
// an upload's two passes over the package (SHA-256 of the whole file, then
// 1 MiB chunks read and framed) and a calibration fetch's unpacking of a
// 32 MiB archive (gunzip plus tar walk), each beside plainly reading the
// same bytes. Files live on /dev/shm where it exists, so the disk is not
// measured either.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calibration/archive.h"
#include "file_service/local_file.h"
#include "file_service/sha256.h"
#include "file_service/wire.h"

namespace {

namespace fs = std::filesystem;
using kvz::file_service::LocalFile;

constexpr std::size_t kPackageBytes = 64u << 20;
constexpr std::size_t kChunk = 1u << 20;

std::string scratch_dir() {
  static const std::string dir = [] {
    const std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/kvz_file_service_bench_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

const std::string& package() {
  static const std::string path = [] {
    const std::string p = scratch_dir() + "/package.bin";
    std::vector<char> bytes(kPackageBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4093);
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }();
  return path;
}

// A GNU tar + gzip archive that unpacks to just under 32 MiB, with
// stereo_calib.ini as its last member so the walk crosses everything.
const std::string& archive() {
  static const std::string path = [] {
    const std::string dir = scratch_dir();
    run("cd " + dir + " && mkdir -p tree && head -c 16000000 /dev/urandom > tree/mesh_left.bin && "
        "head -c 17000000 /dev/zero > tree/mesh_right.bin && printf '[P1]\\nrows=3\\n[Q]\\n' > tree/stereo_calib.ini && "
        "tar -C tree -cf calibration.tar mesh_left.bin mesh_right.bin stereo_calib.ini && "
        "gzip -6 -n -c calibration.tar > calibration.tar.gz");
    return dir + "/calibration.tar.gz";
  }();
  return path;
}

void upload_host_side(benchmark::State& state) {
  const std::string& path = package();
  std::vector<std::uint8_t> block(kChunk);
  for (auto _ : state) {
    auto file = LocalFile::open_regular(path);
    kvz::file_service::Sha256 sha;
    for (std::uint64_t done = 0; done < file->size(); done += kChunk) {
      file->read_fully(block);
      sha.update(block);
    }
    benchmark::DoNotOptimize(sha.finish());
    file->rewind();
    std::uint32_t sequence = 2;
    for (std::uint64_t sent = 0; sent < file->size(); sent += kChunk) {
      file->read_fully(block);
      auto header = kvz::file_service::encode_request_header(
          {.opcode = 3, .flags = 1, .sequence = ++sequence, .payload_length = kChunk, .argument = sent});
      benchmark::DoNotOptimize(header.data());
      benchmark::DoNotOptimize(block.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(upload_host_side)->Unit(benchmark::kMillisecond);

// Baseline: the same two passes reading only.
void read_twice_baseline(benchmark::State& state) {
  const std::string& path = package();
  std::vector<std::uint8_t> block(kChunk);
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      auto file = LocalFile::open_regular(path);
      for (std::uint64_t done = 0; done < file->size(); done += kChunk) file->read_fully(block);
      benchmark::DoNotOptimize(block.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(read_twice_baseline)->Unit(benchmark::kMillisecond);

void fetch_unpack_32_mib(benchmark::State& state) {
  const std::string& path = archive();
  for (auto _ : state) {
    auto bytes = kvz::calibration::read_gzip_file(path);
    if (!bytes) std::abort();
    auto ini = kvz::calibration::find_stereo_calib_ini(*bytes);
    if (!ini) std::abort();
    benchmark::DoNotOptimize(ini->data());
    state.counters["unpacked_bytes"] = static_cast<double>(bytes->size());
  }
}
BENCHMARK(fetch_unpack_32_mib)->Unit(benchmark::kMillisecond);

// Baseline: reading the uncompressed tar's bytes into memory.
void read_tar_baseline(benchmark::State& state) {
  archive();
  const std::string path = scratch_dir() + "/calibration.tar";
  for (auto _ : state) {
    auto file = LocalFile::open_regular(path);
    std::vector<std::uint8_t> bytes(file->size());
    file->read_fully(bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(read_tar_baseline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scratch_dir());
  return 0;
}
