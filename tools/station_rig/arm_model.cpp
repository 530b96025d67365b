#include "tools/station_rig/arm_model.h"

#include <cmath>
#include <numbers>

namespace station_rig {
namespace {

using calib::testing::Mat3;
using calib::testing::Vec3;

Mat3 transpose(const Mat3& m) { return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}; }

double radians_per_count(const ArmModel& model) { return model.degrees_per_count * std::numbers::pi / 180.0; }

}  // namespace

CameraTurn camera_turn(const ArmModel& model, const Counts& counts) {
  const auto delta = [&](int axis) { return static_cast<double>(counts[axis]) - model.park[axis]; };
  return {delta(0) * radians_per_count(model), delta(1) * radians_per_count(model),
          delta(2) * model.millimetres_per_count};
}

calib::testing::BoardPose board_pose(const ArmModel& model, const Counts& counts) {
  return board_pose(model, camera_turn(model, counts));
}

calib::testing::BoardPose board_pose(const ArmModel& model, const CameraTurn& turn) {
  // The camera's orientation in the world: a yaw about the world's vertical
  // axis, then a pitch about the camera's own horizontal one. A camera
  // turned right (negative yaw about y) sees the board further left, so the
  // board follows the sign of the counts when yaw is taken negated.
  const Mat3 camera = calib::testing::multiply(calib::testing::rotation_from_vector({0, -turn.yaw_rad, 0}),
                                               calib::testing::rotation_from_vector({turn.pitch_rad, 0, 0}));
  const Mat3 to_camera = transpose(camera);
  calib::testing::BoardPose pose;
  pose.R = calib::testing::multiply(to_camera, model.board_in_world.R);
  pose.t = calib::testing::multiply(to_camera, model.board_in_world.t);
  pose.t[2] -= turn.advance_mm;
  return pose;
}

Counts counts_for(const ArmModel& model, const CameraTurn& turn) {
  Counts counts = model.park;
  const auto set = [&](int axis, double delta) {
    counts[axis] = static_cast<std::uint16_t>(std::lround(model.park[axis] + delta));
  };
  set(0, turn.yaw_rad / radians_per_count(model));
  set(1, turn.pitch_rad / radians_per_count(model));
  set(2, turn.advance_mm / model.millimetres_per_count);
  return counts;
}

ArmModel standard_model(const calib::testing::BoardSpec& board, double distance_mm) {
  ArmModel model;
  model.board_in_world = calib::testing::frontal_pose(board, distance_mm, {0.22, -0.18, 0.03});
  return model;
}

}  // namespace station_rig
