#pragma once
// Whole runs on the simulated arm with a scripted camera and a manual clock:
// the station opened with the real run starter, and what the simulator and
// the run directory saw.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/station/run/run.h"
#include "app/station/run/tests/scripted_camera.h"
#include "app/station/source/tests/run_station_fixture.h"

namespace station::testing {

// A walk is six frames of one move instruction (the park included).
inline std::size_t move_frames(const sim_arm::SimArm& sim) {
  std::size_t frames = 0;
  for (const auto& request : sim.requests()) frames += request.instruction == 0x33 || request.instruction == 0x45;
  return frames;
}

// The move frames once at least `expected` arrived (the simulator reads the
// line on its own thread), or whatever came within two seconds.
inline std::size_t settled_move_frames(const sim_arm::SimArm& sim, std::size_t expected) {
  for (int i = 0; i < 2000 && move_frames(sim) < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return move_frames(sim);
}

class Run : public SimStation {
 protected:
  // A 4x3 board with a 10 px pitch floor, unless the text says otherwise.
  std::shared_ptr<Station> open_with_runs(ConfigText text = {},
                                          std::shared_ptr<const deploy::Deployer> deployer = nullptr) {
    if (text.calibration->at("pattern") == "\"8x6\"") text.calibration->at("pattern") = "\"4x3\"";
    text.calibration->at("min_pitch_px") = "10.0";
    write_text(dir.path() / "config.kelmor.toml", text.str());
    StationServices services{.tty_class_dir = dir.path() / "tty",
                             .clock = clock,
                             .console = console,
                             .start_run = [this](RunControl& control, RunPlan plan, std::shared_ptr<CameraLink> link) {
                               start_calibration_run(control, std::move(plan), std::move(link), hooks);
                             },
                             .deployer = std::move(deployer)};
    auto station = Station::open(dir.path() / "config.kelmor.toml", camera, sim->port_path(), services);
    // A station released just before may still hold the port for a moment.
    for (int i = 0; i < 100 && !station && station.error().code == "arm_io"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      station = Station::open(dir.path() / "config.kelmor.toml", camera, sim->port_path(), services);
    }
    EXPECT_TRUE(station) << station.error().message;
    sim->clear_received();
    return station ? *station : nullptr;
  }

  // Waits (in real time) for the run thread's wrap-up.
  static bool wait_until_idle(Station& station) {
    for (int i = 0; i < 3000; ++i) {
      if (!station.run_control().running->load() && station.run_status().phase >= 5) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  static void join_run(Station& station) {
    if (auto thread = station.run_control().take_thread(); thread && thread->joinable()) thread->join();
  }

  std::shared_ptr<ScriptedCamera> camera = std::make_shared<ScriptedCamera>();
  RunHooks hooks;
};

}  // namespace station::testing
