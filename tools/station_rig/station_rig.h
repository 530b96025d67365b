#pragma once
// The simulated station's camera: a renderer thread that follows the
// simulated arm and draws the chessboard through calib/testing's fisheye
// stereo rig, and the infrared picture source that hands those pictures to
// the simulated camera. Test utility only.
//
// The renderer reads where the servos are now, renders a left/right pair
// whenever the counts changed and publishes it with the time it was done.
// The source answers an exposure at time t with the newest pair published
// before t, so both eyes of one exposure show one arm position even while
// the arm travels. Rendering never runs on the camera's threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "calib/testing/synthetic_rig.h"
#include "sim/camera.h"
#include "sim/world.h"
#include "tools/sim_arm/sim_arm.h"
#include "tools/station_rig/arm_model.h"

namespace station_rig {

struct RigOptions {
  calib::testing::BoardSpec board{.cols = 8, .rows = 6, .spacing = 25, .border_squares = 1.5};
  ArmModel model = standard_model(board);
  std::uint32_t width = 640, height = 400;  // the infrared mode the session runs
  calib::testing::RenderOptions render{};
  std::chrono::milliseconds poll{2};  // how often the renderer looks at the arm
  std::size_t history = 16;           // published pairs kept for late exposures
};

// The rig's own faults.
struct RigKnobs {
  bool board_hidden = false;  // plain background in both eyes
  bool eyes_swapped = false;  // the left eye gets the right picture and back
  double drift_px = 0;        // the board slides this far right on every render
  std::chrono::milliseconds drift_every{100};
};

struct Publication {
  std::uint64_t generation = 0;  // 1, 2, ...
  std::int64_t published_ns = 0; // CLOCK_MONOTONIC, the simulator's clock
  Counts counts{};
  double drift_px = 0;           // the board's slide at this render
  double render_ms = 0;          // from reading the counts to publishing
};

// One answer of the picture source.
struct Served {
  std::int64_t exposure_ns = 0;
  bool right = false;
  std::uint64_t generation = 0;  // 0: nothing was published before it
};

class StationRig {
 public:
  static std::unique_ptr<StationRig> start(const sim_arm::SimArm& arm, RigOptions options = {});
  ~StationRig();
  StationRig(const StationRig&) = delete;
  StationRig& operator=(const StationRig&) = delete;

  const RigOptions& options() const { return options_; }
  const calib::testing::StereoRig& stereo_rig() const { return rig_; }

  // For CameraConfig::infrared_source; holds the rig's state alive.
  kvz::sim::InfraredSource picture_source() const;

  void set_knobs(RigKnobs knobs);
  std::vector<Publication> publications() const;
  std::vector<Served> served() const;
  // The left and right pictures of a kept publication.
  std::optional<std::pair<calib::GrayImage, calib::GrayImage>> pictures(std::uint64_t generation) const;
  // Waits for a publication of exactly these counts (and no drift): the
  // newest one when the call begins, or one made after it.
  std::optional<Publication> wait_for_counts(const Counts& counts, std::chrono::milliseconds within) const;

  // The true corners of both eyes at these counts.
  std::pair<std::vector<calib::Point2>, std::vector<calib::Point2>> true_corners(const Counts& counts) const;

 private:
  struct Shared;
  StationRig(const sim_arm::SimArm& arm, RigOptions options);
  void run(std::stop_token stop);

  const sim_arm::SimArm& arm_;
  RigOptions options_;
  calib::testing::StereoRig rig_;
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

// The board's pose with a slide of `drift_px` to the right (by turning the
// camera, so the slide is in pixels near the centre of the picture).
calib::testing::BoardPose drifted_pose(const ArmModel& model, const calib::testing::StereoRig& rig,
                                       const Counts& counts, double drift_px);

// A frozen stream: the simulator's stall knob on every function.
void freeze_camera(kvz::sim::World& world, kvz::sim::CameraId camera, bool frozen);

// The default camera with the rig's pictures in both infrared streams.
kvz::sim::CameraConfig rig_camera(const StationRig& rig, bool lossless = false);

}  // namespace station_rig
