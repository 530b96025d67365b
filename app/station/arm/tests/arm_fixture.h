#pragma once
// The arm layer against the simulated arm on a real pseudo-terminal, both on
// one manual clock: the worker's waits advance it, and the simulated servos
// travel by it.

#include <gtest/gtest.h>

#include <memory>

#include "app/station/arm/arm_job.h"
#include "app/station/transport/serial_transport.h"
#include "base/clock.h"
#include "tools/sim_arm/sim_arm.h"

namespace station::testing {

inline constexpr AxisCounts kSafePose{2048, 2048, 2048, 2048, 2048, 1195};

inline MoveParams move_params(MoveMode mode, AxisCounts target = kSafePose) {
  MoveParams params;
  params.target = target;
  for (auto& limit : params.limits) limit = {0, 4095};
  params.mode = mode;
  params.sync_speed = 300;
  params.exact_time = 200;
  params.settle = std::chrono::milliseconds(300);
  params.wait_cap = std::chrono::seconds(20);
  return params;
}

class ArmOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = sim_arm::SimArm::start({.clock = clock.get()});
    ASSERT_TRUE(started) << started.error();
    sim = std::move(*started);
  }

  SerialTransport open_port(SerialSyscalls& syscalls = real_serial_syscalls()) {
    auto opened = SerialTransport::open(sim->port_path(), syscalls);
    EXPECT_TRUE(opened) << opened.error().text();
    return std::move(*opened);
  }

  // The instructions of every frame the arm received, in order, with the
  // servo id for register writes ("03@2").
  std::vector<std::string> frame_trace() const {
    std::vector<std::string> out;
    for (const auto& r : sim->requests()) {
      char text[16];
      if (r.instruction == 0x03) {
        std::snprintf(text, sizeof text, "03@%d=%d", r.id, r.parameters.size() == 2 ? r.parameters[1] : -1);
      } else {
        std::snprintf(text, sizeof text, "%02X", r.instruction);
      }
      out.push_back(text);
    }
    return out;
  }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::unique_ptr<sim_arm::SimArm> sim;
};

}  // namespace station::testing
