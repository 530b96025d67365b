// The strict pipeline on the simulated camera in real time: three 640x400
// streams at 30 and 60 fps, a consumer that waits for frame sets with a
// 10 ms time-out and drains the single frames, for 60 s per rate
// (KVZ_PIPELINE_BENCH_SECONDS shortens a quick run).
//
// Printed per rate: the counters (no queue overflow expected), the median
// and 99th percentile time from exposure to kvz_pipeline_wait_for_frameset
// returning, the simulator's own share of it (its work inside the device
// calls for the member that completed the set) and what lies beyond; the
// process CPU, minus the simulator's CPU inside device calls, minus the
// consumer thread, minus a memcpy of the same payload bytes, as % of one
// core; and how long the final stop took.
#include <benchmark/benchmark.h>
#include <linux/videodev2.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "kvz/kvz.h"
#include "sim/world.h"
#include "sys/os.h"
#include "sys/os_testing.h"

namespace {

// Order matches the role index used when reading a frame set, so kInterfaces[role] names that
// member's interface.
constexpr std::uint8_t kInterfaces[] = {0, 4, 6};  // depth, left IR, right IR

// CPU time of the calling thread only, in nanoseconds; used for the consumer loop and for each
// wrapped device call.
std::int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// User plus system CPU of every thread in the process; rusage reports microseconds, which are
// scaled by 1000 here.
std::int64_t process_cpu_ns() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ns = [](const timeval& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_usec * 1000; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Wall clock for the deadline and for elapsed times, unaffected by changes to the system time.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sits in front of the simulated camera and measures it: CPU time spent
// inside every device call, and the wall time of each dequeue (where the
// simulator renders a frame or its metadata), by interface and sequence.
class MeasuringOs final : public kvz::sys::Os {
public:
  // inner_ is read from kvz::sys::os() before this object installs itself, so calls go on to the
  // previously installed Os and never loop back here.
  explicit MeasuringOs(std::map<std::string, std::uint8_t> interface_of_node)
      : inner_(&kvz::sys::os()), interface_of_node_(std::move(interface_of_node)) {
    previous_ = kvz::sys::testing::install_os(this);
  }
  // Puts back whichever Os was installed before; the benchmark destroys the pipeline before this
  // object goes out of scope.
  ~MeasuringOs() override { kvz::sys::testing::install_os(previous_); }
  MeasuringOs(const MeasuringOs&) = delete;
  MeasuringOs& operator=(const MeasuringOs&) = delete;

  // A successful open of a known video or metadata node records which interface the new descriptor
  // belongs to; other paths are forwarded but not tracked.
  int open(const char* path, int flags, mode_t mode) override {
    const int fd = measured([&] { return inner_->open(path, flags, mode); });
    if (fd >= 0) {
      // The maps are also read by dequeue_ns, so every access takes mutex_.
      std::lock_guard lock(mutex_);
      const auto found = interface_of_node_.find(path);
      if (found != interface_of_node_.end()) interface_of_fd_[fd] = found->second;
    }
    return fd;
  }
  int close(int fd) override { return measured([&] { return inner_->close(fd); }); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    // Wall time is taken around the call here, while measured adds only this thread's CPU time.
    const std::int64_t begin = steady_ns();
    const int result = measured([&] { return inner_->ioctl(fd, request, arg); });
    // Only successful dequeues are timed; a video node and its metadata node map to the same
    // interface number, so both dequeues of one sequence add into one entry.
    if (request == VIDIOC_DQBUF && result == 0) {
      const auto* buffer = static_cast<const v4l2_buffer*>(arg);
      std::lock_guard lock(mutex_);
      const auto found = interface_of_fd_.find(fd);
      if (found != interface_of_fd_.end()) dequeue_ns_[{found->second, buffer->sequence}] += steady_ns() - begin;
    }
    return result;
  }
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override {
    return measured([&] { return inner_->mmap(addr, length, prot, flags, fd, offset); });
  }
  int munmap(void* addr, size_t length) override { return measured([&] { return inner_->munmap(addr, length); }); }
  int poll(struct pollfd* fds, nfds_t count, int timeout_ms) override {
    return measured([&] { return inner_->poll(fds, count, timeout_ms); });
  }
  // Clock and sleep are forwarded without measuring, so they add nothing to cpu_ns_.
  std::int64_t monotonic_ns() override { return inner_->monotonic_ns(); }
  void sleep_ns(std::int64_t ns) override { inner_->sleep_ns(ns); }

  // CPU time summed over the wrapped calls of every thread.
  std::int64_t cpu_ns() const { return cpu_ns_.load(); }
  // Wall time the simulator spent handing out frame `sequence` of a
  // function (capture and metadata dequeues); 0 when unknown.
  std::int64_t dequeue_ns(std::uint8_t interface_number, std::uint32_t sequence) {
    // Takes the same lock as ioctl, which writes this map.
    std::lock_guard lock(mutex_);
    const auto found = dequeue_ns_.find({interface_number, sequence});
    return found == dequeue_ns_.end() ? 0 : found->second;
  }

private:
  template <class Call>
  std::invoke_result_t<Call> measured(Call call) {
    const std::int64_t begin = thread_cpu_ns();
    auto result = call();
    cpu_ns_ += thread_cpu_ns() - begin;
    return result;
  }

  // The Os that calls are forwarded to; previous_ is the one the destructor restores.
  kvz::sys::Os* inner_;
  kvz::sys::Os* previous_ = nullptr;
  std::atomic<std::int64_t> cpu_ns_{0};
  std::mutex mutex_;
  std::map<std::string, std::uint8_t> interface_of_node_;
  std::map<int, std::uint8_t> interface_of_fd_;
  // Summed dequeue wall time per interface and frame sequence; entries are never removed during a
  // run.
  std::map<std::pair<std::uint8_t, std::uint32_t>, std::int64_t> dequeue_ns_;
};

// The default camera with 60 fps added to every format (fastest first).
kvz::sim::CameraConfig camera_with_60_fps() {
  // {1, 60} is a frame interval of 1/60 s; every discrete size gets 60, 30 and 15 fps.
  kvz::sim::CameraConfig config = kvz::sim::default_camera();
  for (kvz::sim::FunctionConfig& function : config.functions)
    for (kvz::sim::FormatConfig& format : function.formats)
      for (kvz::sim::SizeConfig& size : format.sizes.discrete) size.intervals.discrete = {{1, 60}, {1, 30}, {1, 15}};
  return config;
}

// Returns the first profile of this kind and rate at width 640, or SIZE_MAX when none matches.
std::size_t profile_index(const kvz_device* device, kvz_stream_kind kind, std::uint32_t fps) {
  for (std::size_t i = 0; i < kvz_device_get_profile_count(device); ++i) {
    // Each query needs struct_size and abi_version stamped in the struct being filled.
    kvz_stream_profile profile{};
    profile.struct_size = sizeof profile;
    profile.abi_version = KVZ_ABI_VERSION;
    if (kvz_device_get_stream_profile(device, i, &profile) == KVZ_STATUS_OK && profile.kind == kind &&
        profile.fps == fps && profile.width == 640)
      return i;
  }
  return SIZE_MAX;
}

// Unset means 60 s; a value atof reads as zero or below, non-numeric text included, also falls
// back to 60.
double run_seconds() {
  const char* text = std::getenv("KVZ_PIPELINE_BENCH_SECONDS");
  const double seconds = text ? std::atof(text) : 60.0;
  return seconds > 0 ? seconds : 60.0;
}

// The vector is taken by value, so nth_element reorders only this copy; the index is
// floor(quantile × (n − 1)), which for 101 values at 0.99 is index 99; empty input gives 0.
double median_ms(std::vector<std::int64_t> values, double quantile = 0.5) {
  if (values.empty()) return 0;
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(quantile * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return static_cast<double>(*at) / 1e6;
}

// CPU of copying `bytes` in frame-sized pieces out of eight rotating
// buffers, as the streams copy out of the driver's mapped buffers.
std::int64_t memcpy_cpu_ns(std::uint64_t bytes, std::size_t piece) {
  std::vector<std::vector<std::uint8_t>> from(8, std::vector<std::uint8_t>(piece, 1));
  std::vector<std::uint8_t> to(piece);
  const std::int64_t begin = thread_cpu_ns();
  std::size_t next = 0;
  // Copies cover bytes rounded up to whole pieces: 1000 bytes in pieces of 300 takes 4 copies,
  // 1200 bytes.
  for (std::uint64_t done = 0; done < bytes; done += piece) {
    std::memcpy(to.data(), from[next++ % from.size()].data(), piece);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  return thread_cpu_ns() - begin;
}

// One completed frame set: its total time from exposure to return, and the simulator's dequeue
// time for the member that completed it.
struct Sample {
  std::int64_t exposure_to_return_ns;
  std::int64_t simulator_ns;
};

void pipeline_real_time(benchmark::State& state) {
  // The benchmark argument is the frame rate, 30 or 60.
  const auto fps = static_cast<std::uint32_t>(state.range(0));
  const double seconds = run_seconds();
  for (auto _ : state) {
    // A fresh simulated world and camera per run; MeasuringOs is installed after plugging and
    // before any kvz call, so every device call of the context and pipeline passes through it.
    kvz::sim::World world;
    const kvz::sim::CameraId camera = world.plug(camera_with_60_fps());
    std::map<std::string, std::uint8_t> interface_of_node;
    // Both the video and the metadata node of each interface map to that interface, so their
    // dequeues land in one entry.
    for (std::uint8_t interface_number : kInterfaces) {
      interface_of_node[world.video_node(camera, interface_number)] = interface_number;
      interface_of_node[world.metadata_node(camera, interface_number)] = interface_number;
    }
    MeasuringOs os(interface_of_node);

    kvz_context* context = nullptr;
    kvz_device* device = nullptr;
    if (kvz_context_create(&context) != KVZ_STATUS_OK || kvz_context_open_device(context, 0, &device) != KVZ_STATUS_OK) {
      state.SkipWithError(kvz_get_last_error());
      return;
    }
    const kvz_pipeline_config config{sizeof(kvz_pipeline_config), KVZ_ABI_VERSION, KVZ_STREAM_KIND_DEPTH, 16};
    kvz_pipeline* pipeline = nullptr;
    // Profiles are looked up on the opened device; device and context are released right after
    // creation, before the pipeline starts.
    const kvz_status created = kvz_pipeline_create_with_profiles(
        context, 0, profile_index(device, KVZ_STREAM_KIND_DEPTH, fps), profile_index(device, KVZ_STREAM_KIND_LEFT_IR, fps),
        profile_index(device, KVZ_STREAM_KIND_RIGHT_IR, fps), &config, &pipeline);
    kvz_device_release(device);
    kvz_context_destroy(context);
    if (created != KVZ_STATUS_OK || kvz_pipeline_start(pipeline) != KVZ_STATUS_OK) {
      state.SkipWithError(kvz_get_last_error());
      kvz_pipeline_destroy(pipeline);
      return;
    }

    std::vector<Sample> samples;
    std::uint64_t payload_bytes = 0, frames = 0;
    // Baselines are taken after start, so start-up work falls outside the measured window.
    const std::int64_t process_begin = process_cpu_ns(), simulator_begin = os.cpu_ns(), wall_begin = steady_ns();
    const std::int64_t consumer_begin = thread_cpu_ns();
    const std::int64_t end = wall_begin + static_cast<std::int64_t>(seconds * 1e9);
    while (steady_ns() < end) {
      kvz_frameset* set = nullptr;
      // A 10 ms time-out lets the loop check the deadline and drain single frames even when no set
      // arrives.
      if (kvz_pipeline_wait_for_frameset(pipeline, 10, &set) == KVZ_STATUS_OK) {
        const std::int64_t now = world.now_ns();
        // Unsigned 32-bit subtraction keeps the age right across a wrap of the tick counter, as
        // long as the set is less than one wrap old.
        const std::uint32_t ticks_ago =
            world.pts_at(camera, 0, now) - static_cast<std::uint32_t>(kvz_frameset_get_sync_id(set));
        // Ticks become ns at 48 per µs, widened to 64 bits before × 1000: 48,000 ticks is
        // 1,000,000 ns (1 ms), and 5,000,000 ticks would overflow 32 bits once multiplied.
        const std::int64_t exposure = now - static_cast<std::int64_t>(std::uint64_t{ticks_ago} * 1000 / 48);
        // The member built last is the one that completed the set.
        std::int64_t last_built = 0, simulator = 0;
        // Members missing from the set are skipped; the one with the latest host timestamp decides
        // which dequeue time counts as the simulator's share.
        for (std::size_t role = 0; role < 3; ++role) {
          const kvz_stream_kind kinds[] = {KVZ_STREAM_KIND_DEPTH, KVZ_STREAM_KIND_LEFT_IR, KVZ_STREAM_KIND_RIGHT_IR};
          kvz_frame* frame = nullptr;
          if (kvz_frameset_get_frame(set, kinds[role], &frame) != KVZ_STATUS_OK) continue;
          kvz_frame_info info{};
          info.struct_size = sizeof info;
          info.abi_version = KVZ_ABI_VERSION;
          kvz_frame_get_info(frame, &info);
          if (info.host_timestamp_ns > last_built) {
            last_built = info.host_timestamp_ns;
            simulator = os.dequeue_ns(kInterfaces[role], info.sequence);
          }
          kvz_frame_release(frame);
        }
        // now − exposure is simply the tick age in ns.
        samples.push_back({now - exposure, simulator});
        kvz_frameset_release(set);
      }
      // Single frames are drained too, as an application showing them would.
      kvz_frame* frame = nullptr;
      // A time-out of 0 empties what is queued without waiting; the bytes and frame count feed the
      // memcpy baseline.
      while (kvz_pipeline_wait_for_frame(pipeline, 0, &frame) == KVZ_STATUS_OK) {
        payload_bytes += kvz_frame_get_size(frame);
        ++frames;
        kvz_frame_release(frame);
      }
    }
    // All measurement windows close before stop, so the stop time is reported on its own.
    const std::int64_t consumer_cpu = thread_cpu_ns() - consumer_begin;
    const std::int64_t wall = steady_ns() - wall_begin;
    const std::int64_t process_cpu = process_cpu_ns() - process_begin;
    const std::int64_t simulator_cpu = os.cpu_ns() - simulator_begin;

    const std::int64_t stop_begin = steady_ns();
    kvz_pipeline_stop(pipeline);
    const double stop_ms = static_cast<double>(steady_ns() - stop_begin) / 1e6;
    kvz_pipeline_statistics s{};
    s.struct_size = sizeof s;
    s.abi_version = KVZ_ABI_VERSION;
    // Statistics are read after stop and before destroy.
    kvz_pipeline_get_statistics(pipeline, &s);
    kvz_pipeline_destroy(pipeline);

    std::vector<std::int64_t> total, beyond, simulator;
    for (const Sample& sample : samples) {
      total.push_back(sample.exposure_to_return_ns);
      simulator.push_back(sample.simulator_ns);
      beyond.push_back(sample.exposure_to_return_ns - sample.simulator_ns);
    }
    // The average frame size becomes the copy piece; with no frames it falls back to 1.
    const std::size_t piece = frames ? static_cast<std::size_t>(payload_bytes / frames) : 1;
    const std::int64_t copy_cpu = memcpy_cpu_ns(payload_bytes, std::max<std::size_t>(piece, 1));
    // For 60 s of wall time, core is 6e8 ns, so 3e9 ns of process CPU prints as 5%.
    const double core = static_cast<double>(wall) / 100.0;  // ns of one core per per cent
    // What remains is the pipeline and stream work, with the simulator, the consumer and an equal
    // amount of copying taken out.
    const std::int64_t own = process_cpu - simulator_cpu - consumer_cpu - copy_cpu;

    std::printf(
        "\n%u fps for %.0f s: %llu sets, overflow %llu, rejected %llu, repeated %llu, duplicate %llu, "
        "discarded at stop %llu\n"
        "  exposure -> wait_for_frameset: median %.3f ms, p99 %.3f ms\n"
        "  simulator's own share (dequeue of the completing member): median %.3f ms\n"
        "  beyond the simulator: median %.3f ms, p99 %.3f ms (goal under 2 ms)\n"
        "  CPU, %% of one core: process %.2f, simulator %.2f, consumer %.2f, memcpy of the %.1f MB of payload %.2f\n"
        "  pipeline and streams, copies excluded: %.2f %% (goal under 5 %%)\n"
        "  final stop took %.1f ms\n",
        fps, static_cast<double>(wall) / 1e9, static_cast<unsigned long long>(s.framesets_completed),
        static_cast<unsigned long long>(s.queue_overflow), static_cast<unsigned long long>(s.rejected),
        static_cast<unsigned long long>(s.repeated), static_cast<unsigned long long>(s.duplicate),
        static_cast<unsigned long long>(s.discarded_at_stop), median_ms(total), median_ms(total, 0.99),
        median_ms(simulator), median_ms(beyond), median_ms(beyond, 0.99), static_cast<double>(process_cpu) / core,
        static_cast<double>(simulator_cpu) / core, static_cast<double>(consumer_cpu) / core,
        static_cast<double>(payload_bytes) / 1e6, static_cast<double>(copy_cpu) / core,
        static_cast<double>(own) / core, stop_ms);
    // Counters repeat the key printed figures in the benchmark's own output.
    state.counters["sets"] = static_cast<double>(s.framesets_completed);
    state.counters["overflow"] = static_cast<double>(s.queue_overflow);
    state.counters["beyond_sim_ms"] = median_ms(beyond);
    state.counters["own_cpu_pct"] = static_cast<double>(own) / core;
    state.counters["stop_ms"] = stop_ms;
  }
}
// One iteration per rate, each lasting the configured seconds, and timed by wall clock rather than
// by the benchmark thread's CPU.
BENCHMARK(pipeline_real_time)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
