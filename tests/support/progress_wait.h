#pragma once
// Waits for something a running system produces (a frame set, a count of
// them, a reply). A loaded machine is slow, not stopped: such a wait goes on
// for as long as the work it depends on keeps moving, and gives up only when
// that work stands still, or runs on without ever giving what is waited for.
// Either way the answer says what stopped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>

namespace lq::testing {

// A counter of the work a wait depends on (frames read, sets made, frames
// used), with the words that name it in a failure ("frames read").
struct Progress {
  std::string what;
  std::function<std::uint64_t()> count;
};

struct ProgressLimits {
  // The counter standing still this long means the work stopped.
  std::chrono::milliseconds still = std::chrono::seconds(30);
  // The counter moving this much without `ready` means the work goes on but
  // never yields what is waited for.
  std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
};

struct WaitOutcome {
  bool ready = false;
  std::string stopped;  // what stopped, when not ready
  explicit operator bool() const { return ready; }
};

// Polls `ready` every 10 ms until it holds.
inline WaitOutcome wait_on_progress(const std::function<bool()>& ready, const Progress& progress,
                                    ProgressLimits limits = {}) {
  using clock = std::chrono::steady_clock;
  const std::uint64_t first = progress.count();
  std::uint64_t seen = first, moved = 0;
  auto moved_at = clock::now();
  for (;;) {
    if (ready()) return {true, {}};
    const std::uint64_t now = progress.count();
    if (now != seen) {
      moved += now > seen ? now - seen : seen - now;
      seen = now;
      moved_at = clock::now();
    }
    if (moved >= limits.budget) {
      if (ready()) return {true, {}};
      return {false, progress.what + " went from " + std::to_string(first) + " to " + std::to_string(seen) +
                         " and what the wait is for never came"};
    }
    if (clock::now() - moved_at >= limits.still) {
      if (ready()) return {true, {}};
      return {false, progress.what + " stood still at " + std::to_string(seen) + " for " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.still).count()) +
                         " s"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace lq::testing
