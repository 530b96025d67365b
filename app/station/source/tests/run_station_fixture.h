#pragma once
// A station on the simulated arm whose run starter records the plans it is
// handed (no run thread unless a test asks for one), and configuration texts
// with three taught distances.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/station/source/tests/sim_station_fixture.h"

namespace station::testing {

// Movement groups "{name}" with the five built-in poses (and `extra` poses),
// counts distinct per group.
inline std::string taught_group(const std::string& name, int base, const std::vector<std::string>& extra = {}) {
  std::string out = fmt::format("[[movements]]\nname = \"{}\"\n", name);
  int offset = 0;
  std::vector<std::string> poses{"center", "up", "down", "left", "right"};
  poses.insert(poses.end(), extra.begin(), extra.end());
  for (const std::string& pose : poses) {
    out += fmt::format("{} = [{}, 2048, 2048, 2048, 2048, 1200]\n", pose, base + offset);
    offset += 10;
  }
  return out;
}

// The state code and the calibration owner flag.
inline std::pair<std::uint8_t, bool> ownership(Station& station) {
  std::lock_guard lock(station.shared().mutex);
  return {station.shared().fields.state_code, station.shared().fields.calibration_owner};
}

// Records the plans; marks the run as running, as the run thread's start does.
struct RecordedRuns {
  std::mutex mutex;
  std::vector<RunPlan> plans;
  std::function<void(RunControl&)> after_start;  // e.g. start a fake run thread

  RunStarter starter() {
    return [this](RunControl& control, RunPlan plan, std::shared_ptr<CameraLink>) {
      {
        std::lock_guard lock(mutex);
        plans.push_back(std::move(plan));
      }
      control.cancel_requested->store(false);
      control.wrap_up_claimed->store(false);
      control.running->store(true);
      if (after_start) after_start(control);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return plans.size();
  }
};

class RunStation : public SimStation {
 protected:
  std::shared_ptr<Station> open_run(const ConfigText& text = {},
                                    std::shared_ptr<const deploy::Deployer> deployer = nullptr) {
    write_text(dir.path() / "config.kelmor.toml", text.str());
    StationServices services{.tty_class_dir = dir.path() / "tty", .clock = clock, .console = console};
    services.start_run = runs.starter();
    services.deployer = std::move(deployer);
    // A station released just before may still hold the port for a moment.
    auto station = Station::open(dir.path() / "config.kelmor.toml", nullptr, sim->port_path(), services);
    for (int i = 0; i < 100 && !station && station.error().code == "arm_io"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      station = Station::open(dir.path() / "config.kelmor.toml", nullptr, sim->port_path(), services);
    }
    EXPECT_TRUE(station) << station.error().message;
    sim->clear_received();
    return station ? *station : nullptr;
  }

  // Runs `call` while a position read that goes unanswered holds the
  // station mutex until its time-out; true when `call` returned first. The
  // read gives up after half a second, which a loaded machine can spend
  // before `call` even runs, so a call that lost that race is tried again: one
  // that waits for the mutex loses every time.
  template <class F>
  bool answered_while_held(Station& station, F&& call) {
    constexpr int kAttempts = 5;
    bool first = false;
    for (int attempt = 0; attempt < kAttempts && !first; ++attempt) {
      sim->clear_received();
      sim->update_knobs([](sim_arm::Knobs& knobs) { knobs.silent = true; });
      std::atomic<bool> read_done{false};
      std::thread reader([&] {
        (void)station.command(command::read_pose, base::json::Value::object());
        read_done = true;
      });
      const bool reading = sim->wait_for_requests(1, std::chrono::seconds(30));
      call();
      first = reading && !read_done.load();
      reader.join();
      sim->update_knobs([](sim_arm::Knobs& knobs) { knobs.silent = false; });
    }
    sim->clear_received();
    return first;
  }

  RecordedRuns runs;
};

}  // namespace station::testing
