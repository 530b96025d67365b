// station_snapshot_json of a real station on the simulated arm with 60 pose
// rows, 500 shared and 100 station log lines and a 50-line deploy detail,
// printed beside serialising the same prebuilt JSON object. Goal: under
// 1 ms, and within 3x the serialisation alone.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/station/ipc/snapshot_json.h"
#include "app/station/source/station.h"
#include "tools/sim_arm/sim_arm.h"

namespace {

using station::Station;

// Builds 12 [[movements]] groups of five poses each, which gives the 60 pose rows the snapshot
// carries; the first joint value steps by 50 per group, so distance0 gets 1500 and distance11 gets
// 2050.
std::string config_text() {
  std::string text =
      "[robot]\n"
      "park_counts = [2043, 2092, 1195, 1250, 2000, 1200]\n"
      "joint_limits = [[0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [1200, 1200]]\n"
      "move_speed = 300\n\n";
  for (int group = 0; group < 12; ++group) {
    text += fmt::format("[[movements]]\nname = \"distance{}\"\n", group);
    for (const char* pose : {"center", "up", "down", "left", "right"}) {
      text += fmt::format("{} = [{}, 2048, 2048, 2048, 2048, 1200]\n", pose, 1500 + group * 50);
    }
  }
  text += "\n[calibration]\npattern = \"8x6\"\nspacing_mm = 25.0\nmin_pairs = 8\nmin_pitch_px = 12.0\n"
          "expect_baseline_mm = 50.0\nbaseline_tolerance_mm = 2.0\n";
  return text;
}

// Holds the simulated arm, the temporary config directory and the open station, so that every
// benchmark reads the same station with the same logs.
struct Rig {
  std::unique_ptr<sim_arm::SimArm> sim;
  std::filesystem::path dir;
  std::shared_ptr<Station> station;

  Rig() {
    // The arm has to start first, because Station::open below needs its port path.
    auto started = sim_arm::SimArm::start();
    // Any failure in setup ends the whole binary, so no benchmark runs on a half-built rig.
    if (!started) std::abort();
    sim = std::move(*started);
    // mkdtemp rewrites the trailing XXXXXX in place, so the array then holds the created path.
    char pattern[] = "/tmp/lq-snapshot-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    std::filesystem::create_directories(dir / "tty");
    std::ofstream(dir / "config.kelmor.toml") << config_text();
    auto opened = Station::open(dir / "config.kelmor.toml", nullptr, sim->port_path(), {.tty_class_dir = dir / "tty"});
    if (!opened) std::abort();
    station = *opened;
    {
      // The 500 shared log lines are pushed while holding the shared mutex; their names cycle
      // through distance0 to distance11.
      std::lock_guard lock(station->shared().mutex);
      for (int i = 0; i < 500; ++i) {
        station->shared().fields.log.push(fmt::format("edit means sync: joint walk sent: distance{}.up line {}", i % 12, i));
      }
    }
    // These 100 lines go through station->log and do not take the shared mutex here.
    for (int i = 0; i < 100; ++i) station->log(fmt::format("'Write pose': distance{}.center axis Joint 1 set to {}", i % 12, i));
    std::string detail;
    for (int i = 0; i < 50; ++i) detail += fmt::format("uploaded file {} -> root@10.0.0.5:/opt/data/.deploy-1/f{}\n", i, i);
    // This lock is held until the constructor returns, which covers both deploy fields.
    std::lock_guard lock(station->deploy_status().mutex);
    station->deploy_status().state = station::DeployState::done;
    station->deploy_status().detail = detail;
  }
  // The station is released before its directory is removed; remove_all takes an error_code, so a
  // failed removal is ignored rather than thrown from the destructor.
  ~Rig() {
    station.reset();
    std::error_code error;
    std::filesystem::remove_all(dir, error);
  }
};

// The function-local static is built on the first call, which each benchmark makes outside its
// timed loop, so setup is never timed.
Rig& rig() {
  static Rig instance;
  return instance;
}

// Times only the building of the JSON object, with no text output.
void BM_StationSnapshotJson(benchmark::State& state) {
  Station& station = *rig().station;
  for (auto _ : state) {
    auto json = station::station_snapshot_json(station);
    benchmark::DoNotOptimize(json);
  }
}

// What the page receives: the object, then its text.
void BM_StationSnapshotJsonText(benchmark::State& state) {
  Station& station = *rig().station;
  // Keeps the last iteration's text size, which is reported as the "bytes" counter.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = station::station_snapshot_json(station);
    const std::string text = base::json::dump_compact(*json);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Baseline: serialising the same object, built once.
void BM_SerialisePrebuiltSnapshot(benchmark::State& state) {
  // The object is built once outside the loop, so its time subtracted from
  // BM_StationSnapshotJsonText's gives the building cost.
  const auto json = station::station_snapshot_json(*rig().station);
  for (auto _ : state) {
    const std::string text = base::json::dump_compact(*json);
    benchmark::DoNotOptimize(text.data());
  }
}

BENCHMARK(BM_StationSnapshotJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StationSnapshotJsonText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerialisePrebuiltSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
