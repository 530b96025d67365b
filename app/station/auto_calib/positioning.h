#pragma once
// Automatic positioning of one pose: walk to the stored or taught counts,
// find the board in the left eye, measure the distance's Jacobian once with
// two probe moves, then step until the board sits in the target's band.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/station/auto_calib/poses_file.h"
#include "app/station/ipc/corner_bounds.h"
#include "app/station/run/run_outcome.h"
#include "app/station/run/run_steps.h"
#include "app/station/source/station.h"

namespace station {

// What positioning needs of the run; everything is the run's own.
struct AutoRun {
  const RunHandles* handles = nullptr;
  std::weak_ptr<Station> station;
  const RunPlan* plan = nullptr;
  CameraLink* camera = nullptr;
  const StationClock* clock = nullptr;
  ChessboardPattern pattern;
};

// A probe moves each dominant axis by this many counts.
inline constexpr std::int32_t kProbeCounts = 8;
// Corrective moves per pose; the check after the last one still counts.
inline constexpr int kEdgeSearchMoves = 6;

// One left-eye frame through the link, classified, decoded and searched for
// the board: where its corners lie, or the text saying why not.
std::expected<CornerBounds, std::string> grab_left_eye_chessboard(CameraLink& camera, std::uint32_t cols,
                                                                  std::uint32_t rows);

// Sends the walk and waits its travel plus the settle time. The report, or
// none when a stop was seen, or the failure text.
std::expected<std::optional<WalkReport>, std::string> walk_and_settle(const AutoRun& run, const std::string& label,
                                                                      const JointCounts& counts);

// "{label}: probe done, J=[[..]] pixel/count" as the run's message.
void report_probe_jacobian(Locked<RunStatus>& status, const Jacobian& jacobian, std::string_view label);

struct AutoPlaced {
  JointCounts counts{};  // as applied by the arm: what is remembered after the capture
  WalkReport report;     // of the last move
};

// Positions `pose`. The placed counts, none for a stop, or the text that
// ends the run.
std::expected<std::optional<AutoPlaced>, std::string> position_auto_pose(const AutoRun& run, AutoPositionState& state,
                                                                         const PlannedPose& pose);

}  // namespace station
