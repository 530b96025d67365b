// latest_station_calibration over 5,000 run directories: with the newest
// run succeeded (goal: within 50 ms) and with none succeeded, when every
// manifest is read. Beside them, in the same run: listing the 5,000
// directories alone, and reading the 5,000 manifests with plain open/read.
// LQ_BENCH_DIR picks where the trees go (default: the temporary directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>

#include "app/station/config/calibration_summary.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRuns = 5000;

// A station tree: {root}/scripts/config.kelmor.toml names the runs root
// {root}/out/station, holding kRuns run directories named by start time.
struct Tree {
  fs::path root, config, runs;
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::unique_ptr<Tree> make_tree(const std::string& name, bool newest_succeeded) {
  const char* chosen = std::getenv("LQ_BENCH_DIR");
  auto tree = std::make_unique<Tree>();
  tree->root = fs::path(chosen ? chosen : fs::temp_directory_path().string()) /
               fmt::format("lq-summary-bench-{}-{}", name, ::getpid());
  tree->config = tree->root / "scripts" / "config.kelmor.toml";
  tree->runs = tree->root / "out" / "station";
  for (int i = 0; i < kRuns; ++i) {
    const bool succeeded = newest_succeeded && i == kRuns - 1;
    const fs::path run = tree->runs / fmt::format("2024{:04}-{:06}", i / 100 + 101, i % 100 * 100);
    fs::create_directories(run / "calib");
    std::ofstream(run / "run_manifest.json")
        << fmt::format(R"({{"kind":"station_calibration_run","status":"{}","finished_unix_s":{},"poses":[{}]}})",
                       succeeded ? "succeeded" : "cancelled", 1700000000 + i,
                       R"({"pose":"p1","ok":true},{"pose":"p2","ok":false})");
    if (succeeded) std::ofstream(run / "calib" / "quality_report.json") << R"({"baseline_mm":49.987})";
  }
  return tree;
}

void latest_calibration(benchmark::State& state) {
  const bool newest_succeeded = state.range(0) == 1;
  const auto tree = make_tree(newest_succeeded ? "newest" : "none", newest_succeeded);
  for (auto _ : state) {
    auto summary = station::latest_station_calibration(tree->config);
    if (!summary || summary->run_dir.has_value() != newest_succeeded) {
      state.SkipWithError("unexpected summary");
      break;
    }
    benchmark::DoNotOptimize(summary->note.data());
  }
  state.SetLabel(newest_succeeded ? "newest succeeded (goal <= 50 ms)" : "none succeeded");
}
BENCHMARK(latest_calibration)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The floor of any search: listing the runs root.
void list_runs_root(benchmark::State& state) {
  const auto tree = make_tree("list", false);
  for (auto _ : state) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(tree->runs)) count += entry.is_directory();
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(list_runs_root)->Unit(benchmark::kMillisecond);

// Every manifest opened and read, nothing parsed.
void read_every_manifest(benchmark::State& state) {
  const auto tree = make_tree("read", false);
  std::vector<std::string> manifests;
  for (const auto& entry : fs::directory_iterator(tree->runs)) manifests.push_back(entry.path() / "run_manifest.json");
  char buffer[4096];
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const std::string& path : manifests) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes += static_cast<std::size_t>(n);
      if (fd >= 0) ::close(fd);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(read_every_manifest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
