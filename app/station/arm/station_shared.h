#pragma once
// The state the station shares with its walk and calibration threads: who
// owns the arm, the queue of edited-cell walks, and the shared line log. One
// mutex over all of it and one condition for waiters. The station controller
// extends this record; the arm layer uses the fields below.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/arm/arm_job.h"
#include "app/station/config/station_config.h"

namespace station {

// A bounded line log: when full, the oldest line is dropped first.
class LogRing {
 public:
  explicit LogRing(std::size_t limit) : limit_(limit) {}
  void push(std::string line);
  void push_all(const std::vector<std::string>& lines);
  const std::deque<std::string>& lines() const { return lines_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::deque<std::string> lines_;
  std::size_t limit_;
  std::uint64_t dropped_ = 0;
};

// An edited pose cell to walk to.
struct QueuedWalk {
  std::string label;
  JointCounts counts{};
};

// Who owns the arm.
enum class StationActivity : std::uint8_t {
  Calibration = 0,
  Teaching = 1,
  ManualWindow = 2,
  HandoffOrWalk = 3,
  Nobody = 255,
};

inline constexpr std::uint8_t kStateIdle = 0;
inline constexpr std::uint8_t kStateCalibrating = 1;
inline constexpr std::uint8_t kStateComputing = 2;
inline constexpr std::uint8_t kStateTeaching = 3;

struct StationSharedFields {
  LogRing log{500};
  std::optional<QueuedWalk> walk_in_flight;
  std::optional<QueuedWalk> walk_waiting;
  // The edit walks' move as the configuration in force says; each walk
  // reads it, so a reload reaches the next walk. None: the thread's own.
  std::optional<MoveParams> walk_params;
  // The time-out of the walk the walk thread is running, as it was when the
  // walk was taken: a reload that lowers walk_params does not shorten it.
  std::optional<std::chrono::nanoseconds> walk_wait_cap;
  std::optional<std::string> walk_note;  // the latest walk-queue line of the walk thread
  std::chrono::nanoseconds manual_limit{std::chrono::seconds(600)};
  std::optional<std::chrono::steady_clock::time_point> manual_deadline;
  bool torque_pending = false;
  bool walk_handoff = false;  // exactly while walk_in_flight is present
  bool joint_walk_active = false;
  bool calibration_owner = false;
  std::uint8_t state_code = kStateIdle;
  bool stop_requested = false;
};

struct StationShared {
  std::mutex mutex;
  std::condition_variable changed;
  StationSharedFields fields;

  void push_log(std::string line);
  // Sets the stop flag and wakes every waiter.
  void request_stop();
};

// The owner, first match: teaching, the manual window, a hand-off or walk,
// calibration; else nobody.
StationActivity station_activity(const StationSharedFields& fields);
// The sentence naming the owner ("" for nobody).
std::string_view busy_reason(StationActivity owner);
std::string_view arm_busy_reason(const StationSharedFields& fields);

// The owner the walk thread must yield to. Its own queued walk (the hand-off
// flag) does not count, or every walk would give itself up.
StationActivity walk_blocker(const StationSharedFields& fields);

// Takes the current and the waiting walk (current first), leaving both
// slots empty.
std::vector<QueuedWalk> take_queued_walks(StationSharedFields& fields);

}  // namespace station
