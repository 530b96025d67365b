#pragma once
// The station configuration a run on the rig uses: the arm's port, park and
// limits, quick moves, the rendered board's pattern and spacing, the rig's
// 50 mm baseline, and three movement groups (distances) with the five
// built-in poses each. The poses' counts come from the arm model: each is
// taught 30 counts short of where the board sits on its target, so the
// automatic positioning reaches the target band within one or two of its
// 40-count steps. Test utility only.

#include <string>
#include <vector>

#include "tools/station_rig/station_rig.h"

namespace station_rig {

struct TaughtPose {
  std::string name;  // center, up, down, left, right
  Counts aim{};      // the board centre on the target
  Counts taught{};   // what the configuration holds
};

struct DistanceGroup {
  std::string name;
  double advance_mm = 0;  // axis C's travel towards the board
  std::vector<TaughtPose> poses;
};

struct FixtureSettings {
  unsigned move_speed = 3000;  // 2 counts a millisecond on the simulated arm
  double settle_s = 0.1;
  double baseline_tolerance_mm = 2.0;
  unsigned min_pairs = 12;
  double min_pitch_px = 8.0;
};

// The three distances with their five poses, computed through the model.
std::vector<DistanceGroup> fixture_groups(const StationRig& rig);

// The configuration text; `port` is written as given (a path, or a
// template's placeholder).
std::string fixture_config(const StationRig& rig, const std::string& port, const FixtureSettings& settings = {});

// The centre of a corner list as the station takes it: the middle between
// the smallest and the largest coordinate.
calib::Point2 bounds_centre(const std::vector<calib::Point2>& corners);

// The largest distance between a found corner and the true one at the same
// place; 1e9 when the counts differ.
double worst_corner_error(const std::vector<calib::Point2>& found, const std::vector<calib::Point2>& truth);

}  // namespace station_rig
