#pragma once
// A simulated arm on a real pseudo-terminal, and the product's transport
// opened on it the way the station opens /dev/ttyACM0.

#include <gtest/gtest.h>

#include <memory>

#include "app/station/transport/serial_transport.h"
#include "tools/sim_arm/sim_arm.h"

namespace station::testing {

class SimArmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = sim_arm::SimArm::start();
    ASSERT_TRUE(started) << started.error();
    sim = std::move(*started);
  }

  SerialTransport open_port(SerialSyscalls& syscalls = real_serial_syscalls()) {
    auto opened = SerialTransport::open(sim->port_path(), syscalls);
    EXPECT_TRUE(opened) << opened.error().text();
    return std::move(*opened);
  }

  std::unique_ptr<sim_arm::SimArm> sim;
};

}  // namespace station::testing
