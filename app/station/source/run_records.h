#pragma once
// The records a calibration run is built from and reports through: the plan
// the station hands to the run thread, the progress the snapshot reads, the
// result of the last finished run, and the handles the station and its run
// thread share (RunControl).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/station/arm/arm_job.h"
#include "app/station/config/station_config.h"

namespace station {

class Station;

// One pose of a run, in plan order; `index` is 1-based and renumbered after
// skipping.
struct PlannedPose {
  std::string movement;
  std::string pose;
  std::uint64_t index = 0;
  JointCounts counts{};
};

struct RunPlan {
  std::vector<PlannedPose> poses;
  std::vector<std::string> skipped_movements;  // groups with no pose taught at all
  std::vector<std::string> skipped_poses;      // "{movement}.{pose}" the operator unchecked
  std::string calibration_pattern;
  double spacing_mm = 0;
  double min_pitch_px = 0;
  double expect_baseline_mm = 0;
  double baseline_tolerance_mm = 0;
  std::uint32_t min_pairs = 0;
  std::vector<double> retry_scales;          // seconds before each new grab after a failed detection
  std::optional<std::string> config_path;    // set just before the run thread starts
  std::chrono::nanoseconds settle{};
  MoveParams walk_settings;
  JointCounts park_counts{};
  std::uint16_t move_speed = 0;
  bool auto_mode = false;
  bool auto_upload = false;
};

// The waits before each new grab after a failed detection.
inline constexpr std::array<double, 4> kRetryScales{0.5, 1.0, 2.0, 3.0};

// The plan of `poses` with the configuration's values copied in.
RunPlan make_run_plan(std::vector<PlannedPose> poses, std::vector<std::string> skipped_movements,
                      std::vector<std::string> skipped_poses, const StationConfig& config, bool auto_mode,
                      bool auto_upload);

// Progress of the current or last run. Phases: 0 before any run; 1 start,
// pose start, positioning; 2 travel and settle; 3 capture; 4 computation;
// 5 ended with success; 7 ended without.
struct RunStatus {
  std::string label;
  std::string movement;
  std::string pose;
  std::string message;
  std::string run_dir;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::uint64_t captured = 0;
  std::uint64_t pairs = 0;
  std::uint64_t failed = 0;
  std::map<std::string, std::string> pose_states;
  std::uint8_t phase = 0;

  bool in_progress() const { return phase >= 1 && phase <= 4; }
};

// The last finished run.
struct RunResult {
  std::string line;
  std::string run_dir;
  std::string package_dir;  // the run's calib/ directory for a completed run
  std::uint64_t total = 0;
  std::uint64_t captured = 0;
  std::uint64_t pairs = 0;
  std::uint64_t finished_unix_s = 0;
  bool ok = false;
};

// A record and the one mutex held only to copy or replace it.
template <class T>
class Locked {
 public:
  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  auto update(F&& change) {
    std::lock_guard lock(mutex_);
    return change(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// What the station and its run thread share. The flags change by atomic
// exchange; whoever turns `wrap_up_claimed` from false to true parks the arm
// and hands it back, so that happens once per run.
struct RunControl {
  std::string run_root;
  SharedFlag cancel_requested = std::make_shared<std::atomic<bool>>(false);
  SharedFlag running = std::make_shared<std::atomic<bool>>(false);
  SharedFlag wrap_up_claimed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Locked<RunStatus>> status = std::make_shared<Locked<RunStatus>>();
  std::shared_ptr<Locked<std::optional<RunResult>>> result = std::make_shared<Locked<std::optional<RunResult>>>();
  // Never owning: a run never keeps a replaced or released station alive.
  Locked<std::weak_ptr<Station>> station;
  // The last run thread. `stop` takes it out and joins it; the station's
  // release takes it out and detaches it (it may run on that very thread).
  Locked<std::optional<std::jthread>> thread;

  // Takes the thread handle out, leaving none.
  std::optional<std::jthread> take_thread() {
    return thread.update([](std::optional<std::jthread>& held) { return std::exchange(held, std::nullopt); });
  }
};

}  // namespace station
