/*
 * Drives the arm over the serial transport. run_arm_job sends each ArmJob to a position read, a
 * single joint walk, or one of the two torque sequences. Every walk goes through send_joint_move,
 * which clamps the target, reads positions once if none are remembered, estimates travel, sends
 * one sync packet or six exact packets, and sleeps on the station clock. Release walks to the safe
 * pose, checks arrival against per-axis tolerances, and then writes torque off; lock writes torque
 * on first and walks afterwards. Transport failures become ArmError::io.
 */
#include "app/station/arm/arm_operations.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "app/station/arm/report_text.h"
#include "base/result.h"

namespace station {
namespace {

using std::chrono::nanoseconds;

// Lower bound for a computed estimate; a cap below it is returned unchanged instead.
constexpr std::uint64_t kEstimateFloorMs = 300;
// The claw's sync value is (count + 5359) / 4 and the firmware accepts
// 6554..=8192 for count + 5359.
constexpr std::int32_t kClawOffset = 5359;
constexpr std::int32_t kClawLowest = 6554;
constexpr std::int32_t kClawHighest = 8192;

std::uint64_t whole_millis(nanoseconds duration) {
  if (duration.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// Keeps the two's-complement low bits, so -1 goes out as 0xFFFF.
std::uint16_t low16(std::int32_t value) { return static_cast<std::uint16_t>(value & 0xFFFF); }

// Clamps to the int16 range, for example 40000 to 32767 and -40000 to -32768.
std::int16_t saturate16(std::int32_t value) {
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(value, std::numeric_limits<std::int16_t>::min(),
                                                            std::numeric_limits<std::int16_t>::max()));
}

// Builds twelve bytes of axis values plus two of speed, little-endian, and sends them as one
// kSyncMove with no reply awaited. For example, axis 2 at 1000 goes out as 3096, and a claw count
// of 1195 goes out as (1195+5359)/4 = 1638; speed is capped at 32767.
std::expected<void, ArmError> send_sync(SerialTransport& transport, const AxisCounts& sent, std::uint16_t speed) {
  std::vector<std::uint8_t> parameters;
  for (std::size_t i = 0; i < 6; ++i) {
    std::int32_t value = sent[i];
    if (i == 1) value = std::min(4096 - value, 32767);      // axis 2 is mounted mirrored
    if (i == 5) value = (value + kClawOffset) / 4;          // the claw's own scale
    append_u16le(parameters, low16(value));
  }
  append_u16le(parameters, std::min<std::uint16_t>(speed, 32767));
  auto sent_ok = transact(transport, kSyncMove, parameters, std::nullopt);
  if (!sent_ok) return std::unexpected(ArmError::io(std::move(sent_ok).error()));
  return {};
}

// Sends one kExactMove per servo, ids 1..6, each with the id, the count's low 16 bits and the same
// time. It stops at the first failed send, so earlier servos may already have been commanded.
std::expected<void, ArmError> send_exact(SerialTransport& transport, const AxisCounts& sent, std::uint16_t time) {
  for (std::uint8_t servo = 1; servo <= 6; ++servo) {
    std::vector<std::uint8_t> parameters{servo};
    append_u16le(parameters, low16(sent[servo - 1u]));
    append_u16le(parameters, time);
    auto sent_ok = transact(transport, kExactMove, parameters, std::nullopt);
    if (!sent_ok) return std::unexpected(ArmError::io(std::move(sent_ok).error()));
  }
  return {};
}

std::expected<ArmReply, ArmError> release_torque(SerialTransport& transport, const StationClock& clock,
                                                 const arm_job::ReleaseTorque& job) {
  // Best-effort read: on failure memory stays empty, and send_joint_move then tries a read of its
  // own.
  TorqueReport report{.operation = TorqueOperation::Release, .target = job.params.target};
  PositionMemory memory;
  if (auto before = read_servo_positions(transport)) memory = *before;
  // The snapshot keeps only this function's read as the before-walk evidence, whatever the walk
  // later stores in memory.
  const PositionMemory before = memory;

  auto walk = send_joint_move(transport, clock, "back to safe pose before releasing torque", job.params.target, memory,
                              job.params);
  // A walk failure comes back as a successful Torque reply with written empty and no confirmation.
  if (!walk) {
    // The torque is not touched: a locked arm keeps holding.
    report.walk_error = std::move(walk).error();
    return arm_reply::Torque{std::move(report)};
  }
  report.walk = std::move(*walk);

  ParkConfirmation confirmation{.channel = job.channel, .tolerance = job.tolerance, .before = before};
  for (std::size_t i = 0; i < 6; ++i) confirmation.target[i] = static_cast<std::uint16_t>(job.params.target[i]);
  // Always the controller's cache, whichever channel is configured.
  if (auto after = read_servo_positions(transport)) {
    confirmation.after = *after;
    std::vector<AxisMiss> misses;
    for (std::size_t i = 0; i < 6; ++i) {
      // Computed in 32 bits from an unsigned reading and a signed target. For example, reading
      // 2100 against target 2048 with tolerance 30 gives difference 52 > 30, recorded as {axis,
      // 2100, 2048, 52}.
      const std::int32_t difference = std::int32_t{(*after)[i]} - job.params.target[i];
      if (std::abs(difference) > job.tolerance[i]) {
        misses.push_back({static_cast<int>(i + 1), (*after)[i], confirmation.target[i], saturate16(difference)});
      }
    }
    // When the read fails, misses stays absent, which marks the failed-read case.
    confirmation.misses = std::move(misses);
  }
  report.confirmation = confirmation;
  // When confirmation is not required, torque is released even with misses or a failed read;
  // otherwise park_confirmed alone decides.
  if (job.confirmation_required && !park_confirmed(confirmation)) {
    report.refused = true;
    return arm_reply::Torque{std::move(report)};
  }
  // A TorquePartial error here returns as the job's error, and the report built so far is dropped.
  report.written = TRY(write_servo_torque(transport, 0, TorqueOperation::Release));
  return arm_reply::Torque{std::move(report)};
}

std::expected<ArmReply, ArmError> lock_torque(SerialTransport& transport, const StationClock& clock,
                                              const arm_job::LockTorque& job) {
  // Torque first, so the arm is held before it moves.
  TorqueReport report{.operation = TorqueOperation::Lock, .target = job.params.target};
  // A torque failure ends the job as an error before any walk; a walk failure after a successful
  // lock only lands in the report.
  report.written = TRY(write_servo_torque(transport, 1, TorqueOperation::Lock));
  PositionMemory memory;
  auto walk = send_joint_move(transport, clock, "back to safe pose after locking", job.params.target, memory,
                              job.params);
  if (walk) {
    report.walk = std::move(*walk);
  } else {
    report.walk_error = std::move(walk).error();
  }
  return arm_reply::Torque{std::move(report)};
}

}  // namespace

// Accepts a 0x0B reply from either controller id within the transport's position-read timeout.
// Fewer than 6 parameter bytes is a short-reply I/O error, and 6 to 23 bytes is
// ReadbackIncomplete. The six servo positions are little-endian u16 values in bytes 12 to 23.
std::expected<JointCounts, ArmError> read_servo_positions(SerialTransport& transport) {
  auto reply = transact(transport, kReadPositions, {},
                        ReplyWanted{.reply_is_0x0b = true,
                                    .accepted_ids = {kControllerReplyId, kControllerId},
                                    .timeout = transport.position_read_timeout()});
  if (!reply) return std::unexpected(ArmError::io(std::move(reply).error()));
  // transact succeeded but produced no frame.
  if (!*reply) {
    return std::unexpected(
        ArmError::io(TransportError{TransportError::BadFrame{"request 0x0B completed without a reply frame"}}));
  }
  const std::vector<std::uint8_t>& p = (*reply)->parameters;
  if (p.size() < 6) {
    return std::unexpected(ArmError::io(TransportError{TransportError::ShortReply{"coordinates", 6, p.size()}}));
  }
  if (p.size() < 24) {
    return std::unexpected(ArmError{arm_error::ReadbackIncomplete{
        "servo_positions (0x0B returned only 12 bytes of coordinates, no 6 servo positions)"}});
  }
  JointCounts counts{};
  for (std::size_t i = 0; i < 6; ++i) {
    // For example, bytes 0x00 at offset 12 and 0x08 at offset 13 give 2048 for servo 1.
    counts[i] = static_cast<std::uint16_t>(p[12 + 2 * i] | (p[13 + 2 * i] << 8));
  }
  return counts;
}

// Writes value to kTorqueRegister of servos 1..6 in order, one packet each. The first failure
// returns TorquePartial with the servos already written and the failing id, so a partial release
// or lock stays visible.
std::expected<std::vector<int>, ArmError> write_servo_torque(SerialTransport& transport, std::uint8_t value,
                                                             TorqueOperation operation) {
  std::vector<int> written;
  const std::uint8_t parameters[] = {kTorqueRegister, value};
  for (int servo = 1; servo <= 6; ++servo) {
    auto sent = write_packet(transport, static_cast<std::uint8_t>(servo), kWriteRegister, parameters);
    if (!sent) {
      return std::unexpected(ArmError{arm_error::TorquePartial{std::string(torque_operation_text(operation)), written,
                                                               servo, share(ArmError::io(std::move(sent).error()))}});
    }
    written.push_back(servo);
  }
  return written;
}

// Returns the cap itself when no position is remembered, when the cap is under 300 ms, or when the
// speed or time is 0. Distance is the largest single-axis move, capped at 32767. In sync mode,
// 1000 counts at speed 500 gives ceil(3000000/1000) = 3000 ms. In exact mode, 1000 counts with
// time 2000 gives ceil(6000000/40000) = 150, raised to 300. The result always lies within [300,
// cap].
std::uint64_t travel_estimate_ms(nanoseconds wait_cap, const PositionMemory& positions, const AxisCounts& sent,
                                 const MoveParams& params) {
  const std::uint64_t cap = whole_millis(wait_cap);
  if (!positions || cap < kEstimateFloorMs) return cap;
  std::uint64_t distance = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    const auto d = static_cast<std::uint64_t>(std::abs(std::int32_t{sent[i]} - std::int32_t{(*positions)[i]}));
    distance = std::max(distance, d);
  }
  distance = std::min<std::uint64_t>(distance, 32767);
  std::uint64_t travel = 0;
  if (params.mode == MoveMode::sync) {
    if (params.sync_speed == 0) return cap;
    const std::uint64_t divisor = 2u * params.sync_speed;
    travel = (distance * 3000 + divisor - 1) / divisor;
  } else {
    if (params.exact_time == 0) return cap;
    travel = (3 * distance * params.exact_time + 39999) / 40000;
  }
  return travel < kEstimateFloorMs ? kEstimateFloorMs : std::min(travel, cap);
}

// Rounds count+offset down to a multiple of 4, clamps it into the firmware range, and checks that
// it maps back exactly. For example, 1196 gives 6555, then 6552, then 6554, which is 1195 and so
// false; 3000 gives 8359, clamped to 8192, also false.
bool claw_reachable(std::int32_t count) {
  std::int32_t value = (count + kClawOffset) & ~3;
  value = std::clamp(value, kClawLowest, kClawHighest);
  return value - kClawOffset == count;
}

std::expected<WalkReport, ArmError> send_joint_move(SerialTransport& transport, const StationClock& clock,
                                                    const std::string& label, const AxisCounts& target,
                                                    PositionMemory& memory, const MoveParams& params) {
  WalkReport report{.label = label, .requested = target, .sync = params.mode == MoveMode::sync};
  for (std::size_t i = 0; i < 6; ++i) {
    // Clamps each axis into [low, high] and lists the changed axes 1-based; the clamped value is
    // what gets sent.
    report.sent[i] = std::min(std::max(target[i], params.limits[i].low), params.limits[i].high);
    if (report.sent[i] != target[i]) report.clamped_axes.push_back(static_cast<int>(i + 1));
  }

  if (!memory) {
    // A failed read only costs the estimate: the move then waits the whole cap.
    if (auto read = read_servo_positions(transport)) memory = *read;
  }
  report.estimated_ms = travel_estimate_ms(params.wait_cap, memory, report.sent, params);

  // Only sync mode checks the claw; an unreachable claw is reported while the move still goes out.
  if (report.sync && !claw_reachable(report.sent[5])) report.unreachable_axes.push_back(6);

  if (report.sync) {
    TRY(send_sync(transport, report.sent, params.sync_speed));
  } else {
    TRY(send_exact(transport, report.sent, params.exact_time));
  }

  // The millisecond cap keeps the conversion to nanoseconds within int64, settle plus estimate
  // saturates instead of overflowing, and the sleep never exceeds wait_cap. For example, estimate
  // 3000 ms, settle 200 ms and cap 2 s sleeps 2 s.
  const nanoseconds estimate = std::chrono::milliseconds(
      std::min<std::uint64_t>(report.estimated_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000)));
  const nanoseconds settled =
      params.settle > nanoseconds::max() - estimate ? nanoseconds::max() : params.settle + estimate;
  clock.sleep_for(std::min(settled, params.wait_cap));
  // confirmed stays false, since nothing is read back after sending.
  return report;
}

std::expected<ArmReply, ArmError> run_arm_job(SerialTransport& transport, const StationClock& clock,
                                              const ArmJob& job) {
  if (std::holds_alternative<arm_job::ReadPositions>(job)) {
    return arm_reply::Positions{TRY(read_servo_positions(transport))};
  }
  if (const auto* move = std::get_if<arm_job::JointMove>(&job)) {
    // Each JointMove starts with empty memory, so every walk reads positions once for its
    // estimate.
    PositionMemory memory;
    return arm_reply::Walk{TRY(send_joint_move(transport, clock, move->label, move->params.target, memory, move->params))};
  }
  if (const auto* release = std::get_if<arm_job::ReleaseTorque>(&job)) return release_torque(transport, clock, *release);
  return lock_torque(transport, clock, std::get<arm_job::LockTorque>(job));
}

AxisCounts axis_counts(const JointCounts& counts) {
  AxisCounts out{};
  for (std::size_t i = 0; i < 6; ++i) out[i] = static_cast<std::int16_t>(counts[i]);
  return out;
}

// Indexed by variant index, so this order must match the order of ArmJob's alternatives.
std::string_view job_name(const ArmJob& job) {
  static constexpr std::string_view kNames[] = {"read current coordinates", "joint move",
                                                "return to safe pose, then release torque",
                                                "lock torque and return to safe pose"};
  return kNames[job.index()];
}

std::string_view torque_operation_text(TorqueOperation operation) {
  return operation == TorqueOperation::Release ? "release torque" : "lock torque";
}

}  // namespace station
