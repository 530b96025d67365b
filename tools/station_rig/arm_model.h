#pragma once
// The toy that turns the simulated arm's joint counts into where the
// chessboard sits before the camera. The camera turns about its own optical
// centre: axis A (joint 1) turns it left and right (yaw), axis B (joint 2)
// up and down (pitch); axis C (joint 3) moves it along its own axis. Counts
// are linear in degrees and millimetres around the park counts. The board
// stays fixed in the world, so turning the camera slides the board across
// the picture and shows it at an angle. Test utility only.

#include <array>
#include <cstdint>

#include "calib/testing/synthetic_rig.h"

namespace station_rig {

using Counts = std::array<std::uint16_t, 6>;

struct ArmModel {
  Counts park{2048, 2048, 2048, 2048, 2048, 2048};
  // 0.2 degrees a count: a 40-count step turns the camera 8 degrees, which
  // slides the board about 42 px at 640x400 (focal length 300 px).
  double degrees_per_count = 0.2;
  double millimetres_per_count = 1.0;  // axis C, towards the board
  // The board in the world frame, which is the camera's frame at park.
  calib::testing::BoardPose board_in_world{};
};

// How the camera stands at these counts.
struct CameraTurn {
  double yaw_rad = 0;    // positive: the board moves right in the picture
  double pitch_rad = 0;  // positive: the board moves down in the picture
  double advance_mm = 0; // positive: nearer the board
};

CameraTurn camera_turn(const ArmModel& model, const Counts& counts);

// The board in the left camera's coordinates at these counts.
calib::testing::BoardPose board_pose(const ArmModel& model, const Counts& counts);
calib::testing::BoardPose board_pose(const ArmModel& model, const CameraTurn& turn);

// The counts that stand the camera so: the inverse of camera_turn, rounded.
Counts counts_for(const ArmModel& model, const CameraTurn& turn);

// The standard model: a board of `board` facing the camera at park from
// `distance_mm`, turned a little so every view of it is oblique.
ArmModel standard_model(const calib::testing::BoardSpec& board, double distance_mm = 450);

}  // namespace station_rig
