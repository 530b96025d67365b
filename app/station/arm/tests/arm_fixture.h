#pragma once
// The arm layer against the simulated arm on a real pseudo-terminal, both on
// one manual clock: the worker's waits advance it, and the simulated servos
// travel by it.

#include <gtest/gtest.h>

#include <atomic>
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

// A manual clock that lets the simulated arm catch up before time moves:
// a frame written just before a wait then takes effect when it was sent.
// The seam counts what the product writes, so the clock knows how much the
// arm must have received.
class CountingSyscalls final : public SerialSyscalls {
 public:
  explicit CountingSyscalls(SerialSyscalls& inner = real_serial_syscalls()) : inner_(inner) {}
  int poll(pollfd* fds, nfds_t count, int timeout_ms) override { return inner_.poll(fds, count, timeout_ms); }
  ssize_t write(int fd, const void* data, size_t size) override {
    const ssize_t n = inner_.write(fd, data, size);
    if (n > 0) written += static_cast<std::size_t>(n);
    return n;
  }
  ssize_t read(int fd, void* data, size_t size) override { return inner_.read(fd, data, size); }
  int output_queue(int fd, int* queued) override { return inner_.output_queue(fd, queued); }

  std::atomic<std::size_t> written{0};

 private:
  SerialSyscalls& inner_;
};

class SimPacedClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return manual_.wall_now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override { return manual_.monotonic_now(); }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    const auto* arm = sim_.load();
    const auto* counted = counted_.load();
    if (arm && counted) arm->wait_for_total_bytes(counted->written, std::chrono::seconds(5));
    manual_.advance(duration);
  }
  void pace(const sim_arm::SimArm* arm, const CountingSyscalls* counted) {
    sim_ = arm;
    counted_ = counted;
  }

 private:
  base::ManualClock manual_;
  std::atomic<const sim_arm::SimArm*> sim_{nullptr};
  std::atomic<const CountingSyscalls*> counted_{nullptr};
};

class ArmOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = sim_arm::SimArm::start({.clock = clock.get()});
    ASSERT_TRUE(started) << started.error();
    sim = std::move(*started);
  }
  void TearDown() override { clock->pace(nullptr, nullptr); }

  // One port per test: the clock paces the arm by what this port wrote.
  SerialTransport open_port(SerialSyscalls& syscalls = real_serial_syscalls()) {
    counting = std::make_unique<CountingSyscalls>(syscalls);
    clock->pace(sim.get(), counting.get());
    auto opened = SerialTransport::open(sim->port_path(), *counting);
    EXPECT_TRUE(opened) << opened.error().text();
    return std::move(*opened);
  }

  // The instructions of every frame the arm received, in order, with the
  // servo id for register writes ("03@2"). A job can end (a later write
  // failed) before the arm has read a frame that needs no reply, so the trace
  // first waits until the arm has taken every byte this port wrote.
  std::vector<std::string> frame_trace() const {
    if (counting) sim->wait_for_total_bytes(counting->written, std::chrono::seconds(5));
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

  std::shared_ptr<SimPacedClock> clock = std::make_shared<SimPacedClock>();
  std::unique_ptr<sim_arm::SimArm> sim;
  std::unique_ptr<CountingSyscalls> counting;
};

}  // namespace station::testing
