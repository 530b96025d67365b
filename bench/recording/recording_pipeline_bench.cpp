// The whole recording path at the camera's full rate: the simulated camera
// streams three 1280×800 streams at 30 fps into a live session, the worker
// records every frame set with its point cloud to tmpfs. Printed: frame sets
// written and dropped (the recording queue's and the pipeline's overflow;
// the goal is 0), and the bytes per second written, beside a plain write()
// of the same bytes to the same tmpfs in the same run.
// LQ_BENCH_RECORDING_SECONDS shortens the 60 s run. A minute at the full
// rate is some 26 GB, more than tmpfs holds on most machines (and tmpfs is
// memory): the run is shortened to what a quarter of the folder's free
// space, and of the free memory, holds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/capture/mcap_recording.h"
#include "base/executor.h"
#include "app/live_session/sdk_live_session.h"
#include "app/sdk/sdk_apartment_main.h"
#include "app/sdk/sdk_calls.h"
#include "app/sdk/sdk_wrapper.h"
#include "app/shell/tests/sessionless_sides.h"
#include "sim/world.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSerial = "KVZ0123456789ABCDEF";

// Every stream at 1280×800 and 30 fps only, calibrated at that size.
kvz::sim::CameraConfig full_rate_camera() {
  kvz::sim::CameraConfig config = kvz::sim::default_camera(kSerial);
  kvz::sim::keep_only_size(config, 1280, 800);
  config.intrinsics = kvz::sim::Intrinsics{1280, 800, 800.0f, 800.0f, 640.0f, 400.0f};
  return config;
}

std::uint64_t profile_index(kvz_context* context, std::uint32_t kind, std::uint32_t format) {
  auto device = camera_sdk::sdk_open_device_by_serial(context, kSerial);
  if (!device) return ~0ull;
  auto profiles =
      camera_sdk::sdk_stream_profiles(device->get(), camera_sdk::sdk_calls().device_get_profile_count(device->get()));
  for (const auto& entry : profiles.value_or(std::vector<camera_sdk::SdkProfileEntry>{})) {
    if (entry.kind == kind && entry.format == format) return entry.profile_index;
  }
  return ~0ull;
}

// Seconds for a plain write() of `bytes` in 1 MiB blocks to `file`, fsynced.
double plain_write_seconds(const fs::path& file, std::uint64_t bytes) {
  std::vector<char> block(1 << 20, 'x');
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const auto start = Clock::now();
  for (std::uint64_t done = 0; done < bytes;) {
    const ssize_t n = ::write(fd, block.data(), std::min<std::uint64_t>(block.size(), bytes - done));
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  ::fsync(fd);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  fs::remove(file);
  return seconds;
}

// Above what a recording of three 1280×800 streams with point clouds
// writes a second (about 430 MB/s measured).
constexpr std::uint64_t kRecordingBytesPerSecondBound = 600ull << 20;

// The seconds asked for, or fewer when a quarter of the folder's free space
// or of the free memory would not hold them (the recording and then the
// plain write of as many bytes).
std::chrono::seconds run_length(const fs::path& dir) {
  const char* limit = std::getenv("LQ_BENCH_RECORDING_SECONDS");
  const auto asked = std::chrono::seconds(limit ? std::max(1, std::atoi(limit)) : 60);
  struct statvfs space{};
  if (::statvfs(dir.c_str(), &space) != 0) return asked;
  std::uint64_t free_bytes = std::uint64_t{space.f_bavail} * space.f_frsize;
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    free_bytes = std::min(free_bytes, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size));
  }
  const auto fits = std::chrono::seconds(std::max<std::uint64_t>(1, free_bytes / 4 / kRecordingBytesPerSecondBound));
  if (fits >= asked) return asked;
  std::printf("recording for %lld s instead of %lld s: %llu MB free in %s and in memory\n", static_cast<long long>(fits.count()),
              static_cast<long long>(asked.count()), static_cast<unsigned long long>(free_bytes >> 20), dir.c_str());
  return fits;
}

void BM_RecordTheSimulatedCamera(benchmark::State& state) {
  const fs::path dir = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  const auto duration = run_length(dir);
  const fs::path target = dir / ("lq-recording-bench-" + std::to_string(::getpid()) + ".mcap");

  kvz::sim::World world;
  world.plug(full_rate_camera());
  auto epoch = std::make_shared<shell::DeviceChangeEpoch>(0);
  auto live_session = std::make_shared<live::SdkLiveSession>();
  auto live_slot = std::shared_ptr<live::LiveSessionSlot>(live_session, &live_session->slot());
  auto recording = std::make_shared<shell::testing_sides::WithoutProbe<capture::McapRecording>>(live_slot);
  auto native = shell::make_native_state(camera_sdk::build_sdk_apartment_report(epoch), epoch,
                                         shell::testing_sides::sessionless_parts({.live_session = live_session, .recording = recording}));
  base::Executor runtime;

  kvz_context* context = nullptr;
  if (auto sdk = native->sdk.lock()) context = dynamic_cast<camera_sdk::SdkContext&>(*(*sdk)->context).handle();
  const shell::StartLiveSessionRequest request{kSerial, 1, profile_index(context, 1, 1), profile_index(context, 2, 2),
                                               profile_index(context, 3, 2)};
  if (!live_session->start_live_session(*native, request)) return state.SkipWithError("no live session");
  std::uint64_t written = 0, dropped = 0, bytes = 0, pipeline_overflow = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::expected<base::json::Ordered, shell::CommandError> started = std::unexpected(shell::CommandError{});
    for (int tries = 0; tries < 200 && !started; ++tries) {
      started = recording->start_recording(runtime, {"1", kSerial, target.string()});
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!started) return state.SkipWithError(started.error().raw.c_str());
    const auto start = Clock::now();
    std::this_thread::sleep_for(duration);
    auto stopped = recording->stop_recording("1");
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!stopped || !stopped->is_object()) return state.SkipWithError("the stop failed");
    written = std::stoull((*stopped)["writtenFrameSets"].get<std::string>());
    dropped = std::stoull((*stopped)["droppedFrameSets"].get<std::string>());
    std::error_code ec;
    bytes = fs::file_size(target, ec);
    fs::remove(target, ec);
  }
  if (auto session = live::current_live_session(*live_slot, "1")) {
    if (auto statistics = (*session)->shared->statistics.lock(); statistics && (*statistics)->pipeline) {
      pipeline_overflow = (*statistics)->pipeline->queue_overflow;
    }
  }
  live_session->stop_current_session();
  native.reset();

  const double baseline = plain_write_seconds(dir / ("lq-recording-bench-plain-" + std::to_string(::getpid())), bytes);
  state.counters["seconds"] = seconds;
  state.counters["frame_sets_written"] = static_cast<double>(written);
  state.counters["frame_sets_per_s"] = static_cast<double>(written) / seconds;
  state.counters["dropped_queue"] = static_cast<double>(dropped);
  state.counters["dropped_pipeline_overflow"] = static_cast<double>(pipeline_overflow);
  state.counters["recording_MB_per_s"] = static_cast<double>(bytes) / seconds / 1e6;
  state.counters["plain_write_MB_per_s"] = baseline > 0 ? static_cast<double>(bytes) / baseline / 1e6 : 0;
}

BENCHMARK(BM_RecordTheSimulatedCamera)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
