#pragma once
// The arm operations built on the packet requests, and the four jobs. They
// run on the arm worker thread, which owns the transport.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/station/arm/arm_error.h"
#include "app/station/arm/arm_job.h"
#include "app/station/transport/serial_transport.h"
#include "base/clock.h"

namespace station {

// The worker's injected clock: now() is monotonic_now(), sleep is sleep_for().
using StationClock = base::Clock;

// What one job knows of the arm's positions.
using PositionMemory = std::optional<JointCounts>;

// Request 0x0B: the six servo positions of the controller's cache.
std::expected<JointCounts, ArmError> read_servo_positions(SerialTransport& transport);

// Register 0x28 of servos 1 to 6 in turn; the ids written, or TorquePartial
// at the first failure.
std::expected<std::vector<int>, ArmError> write_servo_torque(SerialTransport& transport, std::uint8_t value,
                                                             TorqueOperation operation);

// The travel estimate in ms: the whole cap unless the positions are known, the
// cap is at least 300 ms and the speed (or time) is not 0; never below 300.
std::uint64_t travel_estimate_ms(std::chrono::nanoseconds wait_cap, const PositionMemory& positions,
                                 const AxisCounts& sent, const MoveParams& params);

// Whether a sync move can land the claw exactly on `count`.
bool claw_reachable(std::int32_t count);

// One open-loop joint move: clamp, estimate, send, wait.
std::expected<WalkReport, ArmError> send_joint_move(SerialTransport& transport, const StationClock& clock,
                                                    const std::string& label, const AxisCounts& target,
                                                    PositionMemory& memory, const MoveParams& params);

// Runs one job to its reply.
std::expected<ArmReply, ArmError> run_arm_job(SerialTransport& transport, const StationClock& clock, const ArmJob& job);

}  // namespace station
