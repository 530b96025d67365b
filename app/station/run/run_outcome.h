#pragma once
// What the run thread shares with the station, what one pose left behind,
// and how the run body ended.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/station/source/run_records.h"

namespace station {

// The run thread's share of RunControl: the same shared objects, one more
// reference each.
struct RunHandles {
  std::string run_root;
  SharedFlag cancel_requested;
  SharedFlag running;
  SharedFlag wrap_up_claimed;
  std::shared_ptr<Locked<RunStatus>> status;
  std::shared_ptr<Locked<std::optional<RunResult>>> result;
};

RunHandles run_handles(const RunControl& control);

// One pose that was captured or failed, as the manifest records it.
struct RunPoseRecord {
  std::string label;
  std::string movement;
  std::string pose;
  std::vector<std::uint16_t> requested;
  std::vector<std::uint16_t> applied;
  std::vector<std::uint64_t> clamped;
  std::vector<std::uint64_t> unreachable;
  std::string reason;
  std::string left;
  std::string right;
  std::string status;  // "captured" or "failed"
  std::uint64_t index = 0;
  std::uint64_t estimated_move_ms = 0;
};

namespace run_outcome {
struct Completed {
  std::string line;
  std::string package_dir;
  bool ok = false;
};
// `note` says what went wrong while the stopped run was written down.
struct Stopped {
  std::string note;
};
struct Failed {
  std::string text;
};
}  // namespace run_outcome
using RunOutcome = std::variant<run_outcome::Completed, run_outcome::Stopped, run_outcome::Failed>;

}  // namespace station
