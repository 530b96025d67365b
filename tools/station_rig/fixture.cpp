/*
 * Computes the simulated station's taught poses and writes them out as configuration text.
 * fixture_groups walks three distances and five picture targets. For each pair, turn_for finds by
 * Newton iteration the yaw and pitch that put the left eye's board bounding-box centre on the
 * target. counts_for rounds that turn to joint counts, and the taught counts are offset from the
 * aim towards the same distance's centre counts. fixture_config writes the robot section, one
 * movements table per group in kDistances order, and the calibration section with the rig's
 * baseline length.
 */
#include "tools/station_rig/fixture.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace station_rig {
namespace {

// A spot for the board centre, given as fractions of width and height. `axis` is the count that
// gets the 30-count offset: 1 (pitch) for up and down, 0 (yaw) for left and right.
struct Target {
  const char* name;
  double x, y;  // fractions of the picture
  int axis;     // the axis that steers towards it, -1 for the centre
};
// At 640x400, "left" is x = 0.28 * 640 = 179.2 px and "up" is y = 0.28 * 400 = 112 px.
constexpr Target kTargets[] = {
    {"center", 0.5, 0.5, -1}, {"up", 0.5, 0.28, 1}, {"down", 0.5, 0.72, 1},
    {"left", 0.28, 0.5, 0},   {"right", 0.72, 0.5, 0},
};

struct Distance {
  const char* name;
  double advance_mm;
};
// Travel along axis C in millimetres; with the default 1 mm a count, "near" sets count 2 to park +
// 70 and "far" to park - 90.
constexpr Distance kDistances[] = {{"near", 70}, {"middle", 0}, {"far", -90}};

// Measured on the true left-eye corners with bounds_centre, the same centre measure the tests
// apply.
calib::Point2 centre_at(const StationRig& rig, const CameraTurn& turn) {
  const auto corners =
      calib::testing::true_corners(rig.stereo_rig(), board_pose(rig.options().model, turn), rig.options().board);
  return bounds_centre(corners.first);
}

// Newton steps on yaw and pitch with a numeric Jacobian: the model is
// smooth and nearly linear over the few degrees the targets need.
CameraTurn turn_for(const StationRig& rig, double advance_mm, double x, double y) {
  CameraTurn turn{0, 0, advance_mm};
  // The finite-difference step is 1e-3 rad, and each iteration costs three true-corner
  // projections. The loop stops within 0.01 px or after 20 iterations, and returns the last turn
  // either way.
  constexpr double kStep = 1e-3;
  for (int i = 0; i < 20; ++i) {
    const calib::Point2 at = centre_at(rig, turn);
    const double ex = x - at.x, ey = y - at.y;
    if (std::hypot(ex, ey) < 0.01) break;
    const calib::Point2 by_yaw = centre_at(rig, {turn.yaw_rad + kStep, turn.pitch_rad, advance_mm});
    const calib::Point2 by_pitch = centre_at(rig, {turn.yaw_rad, turn.pitch_rad + kStep, advance_mm});
    // a..d are the 2x2 Jacobian in px per radian (rows x and y, columns yaw and pitch). The two
    // updates below apply its inverse to the error (ex, ey) by Cramer's rule.
    const double a = (by_yaw.x - at.x) / kStep, b = (by_pitch.x - at.x) / kStep;
    const double c = (by_yaw.y - at.y) / kStep, d = (by_pitch.y - at.y) / kStep;
    const double det = a * d - b * c;
    turn.yaw_rad += (d * ex - b * ey) / det;
    turn.pitch_rad += (a * ey - c * ex) / det;
  }
  return turn;
}

// Formats counts as a TOML array, e.g. "[2048, 2048, 2048, 2048, 2048, 2048]".
std::string counts_text(const Counts& counts) { return fmt::format("[{}]", fmt::join(counts, ", ")); }

}  // namespace

// This is the bounding-box midpoint, not the mean: corners at x 100, 110 and 300 give 200, not
// 170. An empty list gives INFINITY + -INFINITY, which is NaN.
calib::Point2 bounds_centre(const std::vector<calib::Point2>& corners) {
  double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
  for (const calib::Point2& c : corners) {
    min_x = std::min(min_x, c.x);
    max_x = std::max(max_x, c.x);
    min_y = std::min(min_y, c.y);
    max_y = std::max(max_y, c.y);
  }
  return {(min_x + max_x) / 2, (min_y + max_y) / 2};
}

// Corners are paired by index, so `found` must list them in `truth`'s order. The 1e9 fails any
// tolerance a caller applies.
double worst_corner_error(const std::vector<calib::Point2>& found, const std::vector<calib::Point2>& truth) {
  if (found.size() != truth.size()) return 1e9;
  double worst = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    worst = std::max(worst, std::hypot(found[i].x - truth[i].x, found[i].y - truth[i].y));
  }
  return worst;
}

std::vector<DistanceGroup> fixture_groups(const StationRig& rig) {
  const ArmModel& model = rig.options().model;
  const double width = rig.options().width, height = rig.options().height;
  std::vector<DistanceGroup> groups;
  for (const Distance& distance : kDistances) {
    DistanceGroup group{distance.name, distance.advance_mm, {}};
    // These are only the reference that each side pose's offset points towards; the group's own
    // "center" pose is solved again below.
    const Counts centre = counts_for(model, turn_for(rig, distance.advance_mm, 0.5 * width, 0.5 * height));
    for (const Target& target : kTargets) {
      TaughtPose pose;
      pose.name = target.name;
      pose.aim = counts_for(model, turn_for(rig, distance.advance_mm, target.x * width, target.y * height));
      pose.taught = pose.aim;
      // +6 yaw and -5 pitch counts are 1.2 and -1.0 degrees at 0.2 degrees a count.
      if (target.axis < 0) {
        // A little off, but inside the centre's band.
        pose.taught[0] = static_cast<std::uint16_t>(pose.taught[0] + 6);
        pose.taught[1] = static_cast<std::uint16_t>(pose.taught[1] - 5);
      } else {
        const auto axis = static_cast<std::size_t>(target.axis);
        // Equal counts take +30. E.g. an aim of 2100 against a centre of 2060 gives taught 2070.
        const int towards_centre = pose.aim[axis] > centre[axis] ? -30 : 30;
        pose.taught[axis] = static_cast<std::uint16_t>(pose.taught[axis] + towards_centre);
      }
      group.poses.push_back(pose);
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

std::string fixture_config(const StationRig& rig, const std::string& port, const FixtureSettings& settings) {
  const RigOptions& options = rig.options();
  std::string text = "# The simulated station: the arm on a pseudo-terminal, the board rendered by the rig.\n";
  text += "[robot]\n";
  text += "id = \"sim-station\"\n";
  text += fmt::format("port = \"{}\"\n", port);
  text += fmt::format("park_counts = {}\n", counts_text(options.model.park));
  // Every joint gets the full 0..4095 range.
  text += "joint_limits = [[0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095]]\n";
  text += fmt::format("move_speed = {}\n", settings.move_speed);
  // Parking runs at the move speed as well.
  text += fmt::format("park_speed = {}\n", settings.move_speed);
  text += fmt::format("settle_s = {}\n\n", settings.settle_s);
  // Recomputes the groups, so each call repeats all 18 Newton solves (3 centres and 15 targets).
  for (const DistanceGroup& group : fixture_groups(rig)) {
    text += fmt::format("[[movements]]\nname = \"{}\"\n", group.name);
    for (const TaughtPose& pose : group.poses) text += fmt::format("{} = {}\n", pose.name, counts_text(pose.taught));
    text += "\n";
  }
  text += "[calibration]\n";
  text += fmt::format("pattern = \"{}x{}\"\n", options.board.cols, options.board.rows);
  text += fmt::format("spacing_mm = {:.1f}\n", options.board.spacing);
  text += fmt::format("min_pairs = {}\n", settings.min_pairs);
  text += fmt::format("min_pitch_px = {:.1f}\n", settings.min_pitch_px);
  // The Euclidean length of the stereo translation, rounded to one decimal; the tests expect it
  // near 50.0.
  text += fmt::format("expect_baseline_mm = {:.1f}\n", std::hypot(rig.stereo_rig().T[0], rig.stereo_rig().T[1], rig.stereo_rig().T[2]));
  text += fmt::format("baseline_tolerance_mm = {:.1f}\n", settings.baseline_tolerance_mm);
  return text;
}

}  // namespace station_rig
