// Figures beside baselines measured in the same run:
// - spawn+exit of /bin/true through the runner vs bare posix_spawnp+waitpid;
// - the same with 2 GiB touched in the parent vs fork+exec (the runner's
//   spawn must not grow with the parent);
// - draining 2 x 64 MiB vs reading one pipe in a bare loop;
// - time-out overshoot (return minus deadline), median and maximum.

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/station/deploy/command_runner.h"

extern char** environ;

namespace {

using station::deploy::run_with_timeout;

void bare_spawn() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
}

void fork_exec() {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

// 2 GiB of touched memory the child would have to copy page tables for.
struct BigParent {
  void* memory = nullptr;
  std::size_t size = std::size_t{2} << 30;
  BigParent() {
    memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) std::memset(memory, 1, size);
  }
  ~BigParent() {
    if (memory != MAP_FAILED) munmap(memory, size);
  }
};

void BM_RunnerTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_with_timeout({"/bin/true"}, "true", 10).status);
}
BENCHMARK(BM_RunnerTrue)->Unit(benchmark::kMicrosecond);

void BM_BareSpawnTrue(benchmark::State& state) {
  for (auto _ : state) bare_spawn();
}
BENCHMARK(BM_BareSpawnTrue)->Unit(benchmark::kMicrosecond);

void BM_RunnerTrueBigParent(benchmark::State& state) {
  BigParent big;
  for (auto _ : state) benchmark::DoNotOptimize(run_with_timeout({"/bin/true"}, "true", 10).status);
}
BENCHMARK(BM_RunnerTrueBigParent)->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_ForkExecTrueBigParent(benchmark::State& state) {
  BigParent big;
  for (auto _ : state) fork_exec();
}
BENCHMARK(BM_ForkExecTrueBigParent)->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_RunnerDrain2x64MiB(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        run_with_timeout({"sh", "-c", "head -c 67108864 /dev/zero & head -c 67108864 /dev/zero >&2; wait"}, "sh", 60)
            .status);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{128} << 20));
}
BENCHMARK(BM_RunnerDrain2x64MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BarePipeRead128MiB(benchmark::State& state) {
  for (auto _ : state) {
    FILE* pipe = popen("head -c 134217728 /dev/zero", "r");
    std::vector<char> buffer(65536);
    while (fread(buffer.data(), 1, buffer.size(), pipe) > 0) {
    }
    pclose(pipe);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{128} << 20));
}
BENCHMARK(BM_BarePipeRead128MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TimeoutOvershoot(benchmark::State& state) {
  std::vector<double> overshoot_ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run_with_timeout({"sleep", "10"}, "sleep", 0.05);
    const auto late = std::chrono::steady_clock::now() - (start + std::chrono::milliseconds(50));
    overshoot_ms.push_back(std::chrono::duration<double, std::milli>(late).count());
  }
  std::sort(overshoot_ms.begin(), overshoot_ms.end());
  state.counters["median_ms"] = overshoot_ms[overshoot_ms.size() / 2];
  state.counters["max_ms"] = overshoot_ms.back();
}
BENCHMARK(BM_TimeoutOvershoot)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
