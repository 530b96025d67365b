// The acquisition thread "kvz-strict-frameset" on the simulated camera in
// real time: depth (Y16) and both infrared streams (MJPEG) at 1280x800 and
// 30 fps for 30 s (LQ_LIVE_BENCH_SECONDS shortens a quick run).
//
// Printed: the thread's own CPU time from its thread CPU clock, as % of one
// core, beside a memcpy of the payload bytes it copied out of the SDK's
// frames. The simulator renders frames on the SDK's reader threads, never on
// this one, so it is excluded by construction. Goal: under 10 % of one core.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/live_session/live_session.h"
#include "app/live_session/sdk_live_session.h"
#include "app/live_session/tests/thread_names.h"
#include "app/sdk/sdk_apartment_main.h"
#include "app/sdk/sdk_calls.h"
#include "app/sdk/sdk_wrapper.h"
#include "app/shell/tests/sessionless_sides.h"
#include "sim/world.h"

namespace {

constexpr std::uint32_t kWidth = 1280, kHeight = 800, kFps = 30;

double run_seconds() {
  const char* text = std::getenv("LQ_LIVE_BENCH_SECONDS");
  const double seconds = text ? std::atof(text) : 30.0;
  return seconds > 0 ? seconds : 30.0;
}

std::int64_t clock_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Linux's CPU clock of another thread of this process (its scheduler time,
// to the nanosecond): MAKE_THREAD_CPUCLOCK(tid, CPUCLOCK_SCHED).
clockid_t thread_cpu_clock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6); }

std::optional<std::size_t> profile_index(const std::vector<camera_sdk::SdkProfileEntry>& profiles, std::uint32_t kind,
                                         std::uint32_t format) {
  for (const auto& entry : profiles) {
    if (entry.kind == kind && entry.format == format && entry.width == kWidth && entry.height == kHeight &&
        entry.fps == kFps) {
      return entry.profile_index;
    }
  }
  return std::nullopt;
}

// CPU of copying `rounds` times a set of pieces of the sampled members'
// sizes, each from one of eight rotating sources, as the worker copies out
// of the SDK's frames (larger than the caches at 1280x800).
std::int64_t memcpy_cpu_ns(std::uint64_t rounds, const std::vector<std::size_t>& sizes) {
  std::vector<std::vector<std::vector<std::uint8_t>>> from;
  std::vector<std::vector<std::uint8_t>> to;
  for (std::size_t size : sizes) {
    from.emplace_back(8, std::vector<std::uint8_t>(size, 1));
    to.emplace_back(size);
  }
  const std::int64_t begin = clock_ns(CLOCK_THREAD_CPUTIME_ID);
  for (std::uint64_t round = 0; round < rounds; ++round) {
    for (std::size_t m = 0; m < sizes.size(); ++m) {
      std::memcpy(to[m].data(), from[m][round % 8].data(), sizes[m]);
      benchmark::DoNotOptimize(to[m].data());
      benchmark::ClobberMemory();
    }
  }
  return clock_ns(CLOCK_THREAD_CPUTIME_ID) - begin;
}

void acquisition_thread_cpu(benchmark::State& state) {
  const double seconds = run_seconds();
  for (auto _ : state) {
    kvz::sim::World world;
    world.plug(kvz::sim::default_camera());
    auto epoch = std::make_shared<shell::DeviceChangeEpoch>(0);
    auto live = std::make_shared<live::SdkLiveSession>();
    auto native = shell::make_native_state(camera_sdk::build_sdk_apartment_report(epoch), epoch,
                                           shell::testing_sides::sessionless_parts({.live_session = live}));
    std::vector<camera_sdk::SdkProfileEntry> profiles;
    {
      auto sdk = native->sdk.lock();
      auto* owner = sdk ? dynamic_cast<camera_sdk::SdkContext*>((*sdk)->context.get()) : nullptr;
      if (owner == nullptr) return state.SkipWithError("no SDK context on the simulated camera");
      auto device = camera_sdk::sdk_open_device_by_serial(owner->handle(), "KVZ0123456789ABCDEF");
      if (!device) return state.SkipWithError("the simulated camera is not present");
      profiles = camera_sdk::sdk_stream_profiles(device->get(),
                                                 camera_sdk::sdk_calls().device_get_profile_count(device->get()))
                     .value_or(profiles);
    }
    const auto depth = profile_index(profiles, KVZ_STREAM_KIND_DEPTH, KVZ_PIXEL_FORMAT_DEPTH16_LE);
    const auto left = profile_index(profiles, KVZ_STREAM_KIND_LEFT_IR, KVZ_PIXEL_FORMAT_MJPEG_GRAY8);
    const auto right = profile_index(profiles, KVZ_STREAM_KIND_RIGHT_IR, KVZ_PIXEL_FORMAT_MJPEG_GRAY8);
    if (!depth || !left || !right) return state.SkipWithError("the camera has no 1280x800 30 fps profiles");
    auto started = live->start_live_session(
        *native, shell::StartLiveSessionRequest{"KVZ0123456789ABCDEF", KVZ_STREAM_KIND_DEPTH, *depth, *left, *right});
    if (!started) return state.SkipWithError(started.error().raw.c_str());
    std::vector<pid_t> tids;
    for (int i = 0; i < 500 && (tids = live::threads_named("kvz-strict-fram")).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (tids.size() != 1) return state.SkipWithError("no acquisition thread");
    const pid_t tid = tids.front();
    auto session = live::current_live_session(live->slot(), *started).value();
    // Let the streams settle before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto counters = [&] {
      auto statistics = session->shared->statistics.lock();
      const std::uint64_t sets = (*statistics)->pipeline ? (*statistics)->pipeline->framesets_completed : 0;
      return std::pair{sets, (*statistics)->worker_frames};
    };
    const clockid_t thread_clock = thread_cpu_clock(tid);
    const auto [sets_begin, frames_begin] = counters();
    const std::int64_t cpu_begin = clock_ns(thread_clock), wall_begin = clock_ns(CLOCK_MONOTONIC);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::int64_t cpu = clock_ns(thread_clock) - cpu_begin, wall = clock_ns(CLOCK_MONOTONIC) - wall_begin;
    const auto [sets_end, frames_end] = counters();
    std::vector<std::size_t> member_sizes;
    if (auto newest = live::current_frame_set(live->slot(), *started); newest && *newest) {
      for (const auto& member : (*newest)->members) member_sizes.push_back(member.payload.size());
    }
    std::uint64_t set_bytes = 0;
    for (std::size_t size : member_sizes) set_bytes += size;
    std::string worker_error;
    if (auto statistics = session->shared->statistics.lock(); (*statistics)->worker_error) {
      worker_error = *(*statistics)->worker_error;
    }
    session.reset();
    live->stop_current_session();

    // Each frame is copied once as a single frame and once as a set member:
    // the copies of one set's members per set and per three single frames.
    const std::uint64_t sets = sets_end - sets_begin, frames = frames_end - frames_begin;
    const std::uint64_t rounds = sets + frames / 3;
    const std::uint64_t copied = rounds * set_bytes;
    const std::int64_t copy_cpu = memcpy_cpu_ns(rounds, member_sizes);
    const double core = static_cast<double>(wall) / 100.0;  // ns of one core per per cent
    std::printf(
        "\n3 streams 1280x800 at %u fps for %.1f s: %llu frame sets, %llu single frames (%.1f sets/s)%s%s\n"
        "  acquisition thread CPU: %.2f %% of one core (goal under 10 %%)\n"
        "  memcpy of the %.1f MB it copied (%.0f bytes a set): %.2f %% of one core\n"
        "  beyond the copies: %.2f %% of one core\n",
        kFps, static_cast<double>(wall) / 1e9, static_cast<unsigned long long>(sets),
        static_cast<unsigned long long>(frames), static_cast<double>(sets) * 1e9 / static_cast<double>(wall),
        worker_error.empty() ? "" : ", worker error: ", worker_error.c_str(), static_cast<double>(cpu) / core,
        static_cast<double>(copied) / 1e6, static_cast<double>(set_bytes), static_cast<double>(copy_cpu) / core,
        static_cast<double>(cpu - copy_cpu) / core);
    state.counters["sets"] = static_cast<double>(sets);
    state.counters["thread_cpu_pct"] = static_cast<double>(cpu) / core;
    state.counters["memcpy_cpu_pct"] = static_cast<double>(copy_cpu) / core;
  }
}
BENCHMARK(acquisition_thread_cpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
