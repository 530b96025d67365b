#pragma once
// A station opened on the simulated arm over a temporary configuration, on a
// manual clock, with its console captured.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/station/config/tests/config_text.h"
#include "app/station/source/station.h"
#include "tools/sim_arm/sim_arm.h"

namespace station::testing {

class SimStation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = sim_arm::SimArm::start();
    ASSERT_TRUE(started) << started.error();
    sim = std::move(*started);
    sim->set_positions({2043, 2092, 1195, 1250, 2000, 1200});
    std::filesystem::create_directories(dir.path() / "tty");
  }
  void TearDown() override { std::fclose(console); }

  // The station on the arm's port; the frames of opening are cleared.
  // `adjust` swaps in a seam of the services.
  std::shared_ptr<Station> open(const ConfigText& text = {}, std::shared_ptr<CameraLink> camera = nullptr,
                                const std::function<void(StationServices&)>& adjust = {}) {
    write_text(dir.path() / "config.kelmor.toml", text.str());
    StationServices services{.tty_class_dir = dir.path() / "tty", .clock = clock, .console = console};
    if (adjust) adjust(services);
    auto station =
        Station::open(dir.path() / "config.kelmor.toml", std::move(camera), sim->port_path(), services);
    EXPECT_TRUE(station) << station.error().message;
    sim->clear_received();
    return station ? *station : nullptr;
  }

  std::unique_ptr<sim_arm::SimArm> sim;
  TempDir dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::FILE* console = std::tmpfile();
};

// The owners that refuse a configuration edit (a calibration run, a queued
// cell walk), each as a change to the shared record and its busy reason.
inline std::vector<std::pair<std::function<void(StationSharedFields&)>, std::string>> configuration_edit_owners() {
  return {
      {[](StationSharedFields& f) { f.calibration_owner = true; },
       "Calibrating: the arm is owned by the calibration run, so readings are paused (they resume when it finishes)"},
      {[](StationSharedFields& f) { f.walk_handoff = true; },
       "The arm is in use by this window (handoff or walk in progress); it resumes shortly"},
  };
}

// The shared log's lines, oldest first.
inline std::vector<std::string> shared_log(Station& station) {
  std::lock_guard lock(station.shared().mutex);
  const auto& lines = station.shared().fields.log.lines();
  return {lines.begin(), lines.end()};
}

}  // namespace station::testing
