#pragma once
// A station opened on the simulated arm over a temporary configuration, on a
// manual clock, with its console captured.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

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
  std::shared_ptr<Station> open(const ConfigText& text = {}, std::shared_ptr<CameraLink> camera = nullptr) {
    write_text(dir.path() / "config.kelmor.toml", text.str());
    auto station = Station::open(dir.path() / "config.kelmor.toml", std::move(camera), sim->port_path(),
                                 {.tty_class_dir = dir.path() / "tty", .clock = clock, .console = console});
    EXPECT_TRUE(station) << station.error().message;
    sim->clear_received();
    return station ? *station : nullptr;
  }

  std::unique_ptr<sim_arm::SimArm> sim;
  TempDir dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::FILE* console = std::tmpfile();
};

}  // namespace station::testing
