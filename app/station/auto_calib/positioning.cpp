/*
 * Places the arm so that the left eye sees the chessboard inside one of the built-in target bands.
 * position_auto_pose picks the target and the two dominant joints. EdgeSearch then walks to the
 * stored or planned counts and obtains a 2x2 pixel-per-count Jacobian from this run, the file, or
 * two probe moves. It repeats Jacobian steps until the board's bounds lie in the band or the move
 * budget runs out. Every walk goes through walk_and_settle and every look through
 * grab_left_eye_chessboard; a stop comes back as an empty optional, kept apart from error text.
 */
#include "app/station/auto_calib/positioning.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "app/station/auto_calib/targets.h"
#include "app/station/source/run_plan.h"
#include "calib/image.h"
#include "calib/opencv_detect.h"

namespace station {
namespace {

// The counts the arm was actually sent, which is where an open-loop arm is
// taken to be.
JointCounts applied_counts(const WalkReport& report) {
  // Clamping before the narrowing to uint16 stops wrap-around; e.g. -3 becomes 0 and 5000 becomes
  // 4095.
  JointCounts out{};
  for (std::size_t i = 0; i < 6; ++i) out[i] = static_cast<std::uint16_t>(std::clamp<int>(report.sent[i], 0, 4095));
  return out;
}

using Placement = std::expected<std::optional<AutoPlaced>, std::string>;

// Where the arm was last sent, the report of that walk, and the board seen
// there.
struct Position {
  JointCounts counts{};
  WalkReport report;
  CornerBounds bounds;
};

// Holds references to the run, the state and the pose, so it lives only inside one
// position_auto_pose call.
class EdgeSearch {
 public:
  EdgeSearch(const AutoRun& run, AutoPositionState& state, const PlannedPose& pose, std::size_t target,
             DominantAxes axes)
      : run_(run), state_(state), pose_(pose), label_(planned_pose_label(pose)), target_(target), axes_(axes) {}

  // Each stage yields an error string, an empty optional for a stop, or a value. The start is the
  // file's six counts for this movement and pose when present, else the planned counts.
  Placement place() {
    auto start = move_and_look(stored_pose_counts(state_, pose_.movement, pose_.pose, pose_.counts));
    if (!start) return std::unexpected(std::move(start.error()));
    if (!*start) return std::nullopt;
    Position here = std::move(**start);
    auto jacobian = known_jacobian(here);
    if (!jacobian) return std::unexpected(std::move(jacobian.error()));
    if (!*jacobian) return std::nullopt;
    return search(std::move(here), **jacobian);
  }

 private:
  std::unexpected<std::string> failed(std::string text) const {
    return std::unexpected(fmt::format("pose {}: automatic edge search failed: {}", label_, text));
  }

  // Walks there and finds the board. None: a stop.
  std::expected<std::optional<Position>, std::string> move_and_look(const JointCounts& counts) {
    auto walked = walk_and_settle(run_, label_, counts);
    if (!walked) return failed(std::move(walked.error()));
    if (!*walked) return std::nullopt;
    // The board is looked at only after the travel and settle wait, so the bounds describe it at
    // rest.
    auto bounds = grab_left_eye_chessboard(*run_.camera, run_.pattern.cols, run_.pattern.rows);
    if (!bounds) return failed(std::move(bounds.error()));
    // counts keeps the clamped counts actually sent, so the next step starts from where the arm
    // went rather than from what was asked.
    return Position{.counts = applied_counts(**walked), .report = std::move(**walked), .bounds = *bounds};
  }

  // This run's Jacobian of the distance, the stored one, or a measured one.
  std::expected<std::optional<Jacobian>, std::string> known_jacobian(const Position& here) {
    // Looks first in this run's cache, then in the file, and probes last; a Jacobian found in the
    // file is copied into the cache so the file is scanned only once per movement.
    if (const auto known = state_.jacobians.find(pose_.movement); known != state_.jacobians.end()) return known->second;
    for (const DistanceRecord& distance : state_.file.distances) {
      if (distance.label == pose_.movement && distance.jacobian) {
        state_.jacobians[pose_.movement] = *distance.jacobian;
        return *distance.jacobian;
      }
    }
    return probe(here);
  }

  // Two probe moves of +8 counts, on A then on B, each followed by a walk
  // back. Each column is divided by the change the arm really made: a limit
  // may cut a probe short.
  std::expected<std::optional<Jacobian>, std::string> probe(const Position& here) {
    set_run_message(*run_.handles->status,
                    fmt::format("{}: no stored Jacobian, doing two probe moves to estimate the 2x2 first", label_));
    Jacobian jacobian{};
    const std::size_t axes[2] = {axes_.a, axes_.b};
    for (std::size_t column = 0; column < 2; ++column) {
      const std::size_t axis = axes[column];
      const std::string at_limit = fmt::format("axis {} is already at the count limit; cannot probe", axis + 1);
      JointCounts probe_counts = here.counts;
      // reachable_count keeps the probe inside the axis limits. At the upper limit the probe
      // cannot move, which the next line turns into a failure.
      probe_counts[axis] = reachable_count(std::int64_t{here.counts[axis]} + kProbeCounts,
                                           run_.plan->walk_settings.limits[axis]);
      if (probe_counts[axis] == here.counts[axis]) return failed(at_limit);
      auto probed = move_and_look(probe_counts);
      if (!probed) return std::unexpected(std::move(probed.error()));
      if (!*probed) return std::nullopt;
      // E.g. if a limit lets the arm move only 3 counts instead of 8, each pixel shift is divided
      // by 3.
      const int change = int{(*probed)->counts[axis]} - int{here.counts[axis]};
      if (change == 0) return failed(at_limit);
      // Column j holds the shift of the board centre per count on that axis, row 0 for x and row 1
      // for y.
      jacobian[0][column] = ((*probed)->bounds.centre_x - here.bounds.centre_x) / change;
      jacobian[1][column] = ((*probed)->bounds.centre_y - here.bounds.centre_y) / change;
      // Walking back makes the second probe start from the same place as the first, so both
      // columns are measured against here.bounds.
      auto back = walk_and_settle(run_, label_, here.counts);
      if (!back) return failed(std::move(back.error()));
      if (!*back) return std::nullopt;
    }
    // A Jacobian that cannot be inverted would fail every later run of
    // this distance until the file is deleted: it is used here, never kept.
    if (usable_jacobian(jacobian)) {
      distance_entry(state_, pose_.movement).jacobian = jacobian;
      state_.jacobians[pose_.movement] = jacobian;
    }
    // Reported even when not kept, so the status shows the probed values.
    report_probe_jacobian(*run_.handles->status, jacobian, label_);
    return jacobian;
  }

  Placement search(Position here, const Jacobian& jacobian) {
    const AutoTarget& target = kAutoTargets[target_];
    const JointLimits& limits = run_.plan->walk_settings.limits;
    // k counts looks: the start is checked first, and the band is checked once more after the last
    // allowed move before failing, so at most kEdgeSearchMoves moves are made.
    for (int k = 1;; ++k) {
      const CornerBounds& b = here.bounds;
      if (in_target_band(b, target_)) return AutoPlaced{.counts = here.counts, .report = std::move(here.report)};
      if (k == kEdgeSearchMoves + 1) {
        return failed(fmt::format(
            "target {}: still outside the target band after {} iterations (center ({:.1f}, {:.1f}), margin {:.1f} px)",
            target.name, kEdgeSearchMoves, b.centre_x, b.centre_y, edge_margin(b)));
      }
      // The error is the target point, given as fractions of the bounds' width and height, minus
      // the board centre; e.g. fraction 0.5, width 1280 and centre 600 give ex = 40.
      const double ex = b.width * target.x_fraction - b.centre_x;
      const double ey = b.height * target.y_fraction - b.centre_y;
      const auto step = jacobian_step(jacobian, ex, ey);
      if (!step) {
        return failed(fmt::format(
            "target {}: the error ({:.1f}, {:.1f}) px cannot be inverted into a step: the two dominant joints "
            "arealmost parallel on the image (J determinant too small), or the error is already 0 but the four "
            "corners are still not fully visible",
            target.name, ex, ey));
      }
      JointCounts next = here.counts;
      next[axes_.a] = reachable_count(std::int64_t{next[axes_.a]} + step->first, limits[axes_.a]);
      next[axes_.b] = reachable_count(std::int64_t{next[axes_.b]} + step->second, limits[axes_.b]);
      // If limits or rounding leave both axes unchanged, moving would repeat the same look, so the
      // search fails instead.
      if (next == here.counts) {
        return failed(fmt::format("target {}: the inverted step is 0, cannot keep adjusting (current {})", target.name,
                                  counts_text(here.counts)));
      }
      run_.handles->status->update([&](RunStatus& s) {
        s.phase = 1;
        s.message = fmt::format("{}: edge search {}/{}, error ({:.1f}, {:.1f}) px -> step [{}, {}]", label_, k,
                                kEdgeSearchMoves, ex, ey, step->first, step->second);
      });
      auto moved = move_and_look(next);
      if (!moved) return std::unexpected(std::move(moved.error()));
      if (!*moved) return std::nullopt;
      here = std::move(**moved);
    }
  }

  const AutoRun& run_;
  AutoPositionState& state_;
  const PlannedPose& pose_;
  const std::string label_;
  const std::size_t target_;
  const DominantAxes axes_;
};

}  // namespace

std::expected<CornerBounds, std::string> grab_left_eye_chessboard(CameraLink& camera, std::uint32_t cols,
                                                                  std::uint32_t rows) {
  auto frame = camera.frame(StationPane::Left);
  if (!frame) return std::unexpected(fmt::format("left-eye frame grab failed: {}", frame.error().message()));
  auto image = classify_station_image(std::move(*frame), "left eye");
  if (!image) return std::unexpected(std::move(image.error()));
  auto grey = calib::decode_grayscale_image(image->bytes);
  if (!grey) return std::unexpected(fmt::format("left-eye decode failed: {}", calib::to_text(grey.error())));
  auto board = calib::detect_chessboard_opencv(*grey, cols, rows);
  if (!board) {
    return std::unexpected(fmt::format("left-eye chessboard detection failed: {}", calib::to_text(board.error())));
  }
  auto bounds = corner_bounds(board->corners, grey->width, grey->height);
  if (!bounds) return std::unexpected(std::string("left-eye chessboard detection succeeded but found no corners (internal error)"));
  return *bounds;
}

std::expected<std::optional<WalkReport>, std::string> walk_and_settle(const AutoRun& run, const std::string& label,
                                                                      const JointCounts& counts) {
  const std::atomic<bool>& cancel = *run.handles->cancel_requested;
  std::expected<std::optional<WalkReport>, ArmError> sent;
  {
    // The adapter is held only while the pose is sent, and released before the travel wait.
    auto station = run.station.lock();
    if (!station) return std::unexpected(std::string("the adapter is gone: auto calibration cannot continue"));
    sent = station->send_calibration_pose(label, counts, run.plan->walk_settings, run.plan->move_speed, cancel);
  }
  if (!sent) return std::unexpected(fmt::format("{}: the joint move was not sent: {}", label, sent.error().text()));
  // An empty result from the send is passed up as a stop, not an error.
  if (!*sent) return std::nullopt;
  run.handles->status->update([](RunStatus& s) { s.phase = 2; });
  // E.g. estimated_ms 1200 and a settle of 500 ms give a 1.7 s wait; a cancel during it returns a
  // stop.
  const auto travel = std::chrono::milliseconds((*sent)->estimated_ms) + run.plan->settle;
  if (!wait_unless_stopped(cancel, *run.clock, travel)) return std::nullopt;
  return std::move(*sent);
}

void report_probe_jacobian(Locked<RunStatus>& status, const Jacobian& j, std::string_view label) {
  set_run_message(status, fmt::format("{}: probe done, J=[[{:.3f},{:.3f}],[{:.3f},{:.3f}]] pixel/count", label, j[0][0],
                                      j[0][1], j[1][0], j[1][1]));
}

std::expected<std::optional<AutoPlaced>, std::string> position_auto_pose(const AutoRun& run, AutoPositionState& state,
                                                                         const PlannedPose& pose) {
  // Only built-in target names map to an index, so a custom pose is refused before the arm moves.
  const auto target = auto_target_index(pose.pose);
  if (!target) {
    return std::unexpected(fmt::format(
        "auto calibration only runs the five built-in targets (center/up/down/left/right); got custom pose '{}'",
        pose.pose));
  }
  auto axes = dominant_axes(*run.plan, pose.movement);
  if (!axes) return std::unexpected(std::move(axes.error()));
  return EdgeSearch(run, state, pose, *target, *axes).place();
}

}  // namespace station
