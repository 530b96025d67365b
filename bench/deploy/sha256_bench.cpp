// sha256_file_hex over a 256 MiB file beside coreutils sha256sum on the same
// file in the same run (bytes per second for both), and the peak resident
// memory the digest adds above the process's peak before it (goal: about
// the 1 MiB read piece).

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/station/deploy/sha256_file.h"

extern char** environ;

namespace {

constexpr std::size_t kFileBytes = std::size_t{256} << 20;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Written in 1 MiB pieces so making it does not raise our own peak.
struct BigFile {
  std::filesystem::path path;
  BigFile() {
    char pattern[] = "/tmp/lq-sha256-bench-XXXXXX";
    const int fd = ::mkstemp(pattern);
    path = pattern;
    std::vector<char> piece(1u << 20);
    for (std::size_t offset = 0; offset < kFileBytes; offset += piece.size()) {
      for (std::size_t i = 0; i < piece.size(); i += 64) piece[i] = static_cast<char>((offset >> 20) + i);
      if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
    }
    ::close(fd);
  }
  ~BigFile() { std::filesystem::remove(path); }
};

const BigFile& big_file() {
  static const BigFile file;
  return file;
}

void BM_Sha256FileHex(benchmark::State& state) {
  const auto& file = big_file();
  const long before = peak_rss_kib();
  for (auto _ : state) benchmark::DoNotOptimize(station::deploy::sha256_file_hex(file.path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_rss_added_KiB"] = static_cast<double>(peak_rss_kib() - before);
}
BENCHMARK(BM_Sha256FileHex)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: coreutils on the same file (its start-up is included, about
// a millisecond against hundreds).
void BM_CoreutilsSha256sum(benchmark::State& state) {
  const auto& file = big_file();
  std::string path = file.path.string();
  char* argv[] = {const_cast<char*>("sha256sum"), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("sha256sum could not be started");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_CoreutilsSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
