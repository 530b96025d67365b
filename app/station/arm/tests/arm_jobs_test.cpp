// The four jobs and the arm operations, frame by frame against the
// simulated arm.

#include <fmt/format.h>

#include <thread>

#include "app/station/arm/arm_operations.h"
#include "app/station/arm/report_text.h"
#include "app/station/arm/tests/arm_fixture.h"
#include "app/station/transport/tests/flaky_syscalls.h"

namespace station {
namespace {

using namespace std::chrono_literals;
using testing::kSafePose;
using testing::move_params;
using Trace = std::vector<std::string>;

// Adds to the simulated-arm fixture a way to run one job synchronously and to unwrap torque
// replies.
class ArmJobs : public testing::ArmOnSim {
 protected:
  std::expected<ArmReply, ArmError> run(SerialTransport& port, const ArmJob& job) {
    // run_arm_job sleeps on the fixture's SimPacedClock. Before advancing manual time, each wait
    // lets the simulated arm take every byte written so far, so a move takes effect before its
    // settle time passes.
    auto result = run_arm_job(port, *clock, job);
    // Frames with no reply may still be on their way to the board: the arm
    // has acted on them once it has taken every byte the port wrote.
    if (counting) sim->wait_for_total_bytes(counting->written, std::chrono::seconds(5));
    return result;
  }
  // Marks the test failed when the job returned an error. std::get throws bad_variant_access if
  // the reply is not a Torque reply.
  const TorqueReport& torque_of(const std::expected<ArmReply, ArmError>& result) {
    EXPECT_TRUE(result) << result.error().text();
    return std::get<arm_reply::Torque>(*result).report;
  }
};

// Checks the exact frame sequence of each job kind. With the cache following the servos, the read
// after a walk shows the pose the walk sent.
TEST_F(ArmJobs, FramesEachJobSends) {
  SerialTransport port = open_port();
  sim->update_knobs([](sim_arm::Knobs& k) { k.cache_follows_servos = true; });
  // An exact move is one position read (0x0B) followed by one 0x33 frame per servo, six in all.
  const Trace exact_move{"0B", "33", "33", "33", "33", "33", "33"};
  struct Case {
    const char* name;
    ArmJob job;
    Trace frames;
  };
  // A release walks, reads again to confirm the park, then writes torque off (value 0) to servos 1
  // to 6. A lock writes torque on (value 1) first and walks after.
  const Case cases[] = {
      {"read", arm_job::ReadPositions{}, {"0B"}},
      {"exact joint move", arm_job::JointMove{"cell", move_params(MoveMode::exact)}, exact_move},
      {"sync joint move", arm_job::JointMove{"cell", move_params(MoveMode::sync)}, {"0B", "45"}},
      {"release", arm_job::ReleaseTorque{move_params(MoveMode::sync), {20, 20, 20, 20, 20, 20}, {}, true},
       {"0B", "45", "0B", "03@1=0", "03@2=0", "03@3=0", "03@4=0", "03@5=0", "03@6=0"}},
      {"lock", arm_job::LockTorque{move_params(MoveMode::exact)},
       {"03@1=1", "03@2=1", "03@3=1", "03@4=1", "03@5=1", "03@6=1", "0B", "33", "33", "33", "33", "33", "33"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts away from the safe pose, so each walk has travel to do. clear_received
    // keeps the trace to this case's frames alone.
    sim->set_positions({1000, 1000, 1000, 1000, 1000, 1000});
    sim->clear_received();
    auto result = run(port, c.job);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(frame_trace(), c.frames);
  }
  // Exact moves carry servo id, count and time unchanged.
  const auto requests = sim->requests();
  // The last request is the lock case's final exact frame.
  EXPECT_EQ(requests.back().raw, sim_arm::build_frame(0xFF, 0x33, sim_arm::Bytes{6, 0xAB, 0x04, 200, 0}));
}

// Releasing from 1000 on every axis walks to the safe pose. The read that follows confirms it, and
// only then is torque dropped on all six servos.
TEST_F(ArmJobs, ReleaseAndLockMoveTheArmAndItsTorque) {
  SerialTransport port = open_port();
  sim->update_knobs([](sim_arm::Knobs& k) { k.cache_follows_servos = true; });
  sim->set_positions({1000, 1000, 1000, 1000, 1000, 1000});
  const TorqueReport released =
      torque_of(run(port, arm_job::ReleaseTorque{move_params(MoveMode::exact), {20, 20, 20, 20, 20, 20}, {}, true}));
  EXPECT_FALSE(released.refused);
  EXPECT_EQ(released.written, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(released.confirmation);
  EXPECT_TRUE(park_confirmed(*released.confirmation));
  EXPECT_EQ(released.confirmation->before, (JointCounts{1000, 1000, 1000, 1000, 1000, 1000}));
  EXPECT_EQ(released.confirmation->after, (JointCounts{2048, 2048, 2048, 2048, 2048, 1195}));
  EXPECT_EQ(sim->torque_locked(), (std::array<bool, 6>{}));
  // 1048 counts at time 200: ceil(3 * 1048 * 200 / 40000) = 16 ms, under the floor.
  EXPECT_EQ(released.walk->estimated_ms, 300u);

  // Locks in sync mode, so the walk after the torque writes uses the 0x45 frame.
  const TorqueReport locked = torque_of(run(port, arm_job::LockTorque{move_params(MoveMode::sync)}));
  EXPECT_EQ(locked.written, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(locked.walk);
  EXPECT_EQ(sim->torque_locked(), (std::array<bool, 6>{true, true, true, true, true, true}));
}

TEST_F(ArmJobs, ReleaseIsRefusedOnAFrozenCacheWhenConfirmationIsRequired) {
  SerialTransport port = open_port();
  // The cache already shows the safe pose and moves do not refresh it: both
  // reads agree, so nothing proves the arm moved.
  sim->set_positions({2048, 2048, 2048, 2048, 2048, 1195});
  const TorqueReport report =
      torque_of(run(port, arm_job::ReleaseTorque{move_params(MoveMode::sync), {20, 20, 20, 20, 20, 20}, {}, true}));
  // A refusal writes no torque frame at all, so every servo stays locked.
  EXPECT_TRUE(report.refused);
  EXPECT_TRUE(report.written.empty());
  ASSERT_TRUE(report.confirmation);
  EXPECT_EQ(park_state_word(*report.confirmation), "cache_not_refreshed");
  // misses holds an empty list: every axis matched the target, yet the refusal still stands
  // because the two reads did not differ.
  EXPECT_TRUE(report.confirmation->misses->empty());
  EXPECT_EQ(frame_trace(), (Trace{"0B", "45", "0B"})) << "no 0x03 frame";
  EXPECT_EQ(sim->torque_locked(), (std::array<bool, 6>{true, true, true, true, true, true}));
}

// Without required confirmation, a read that gets no answer after the walk does not stop the
// release. The report keeps no after-pose and no miss list.
TEST_F(ArmJobs, ReleaseWithoutConfirmationGoesAheadWhenTheReadAfterTheWalkFails) {
  SerialTransport port = open_port();
  sim->update_knobs([](sim_arm::Knobs& k) { k.silent_after_reads = 1; });
  const TorqueReport report =
      torque_of(run(port, arm_job::ReleaseTorque{move_params(MoveMode::exact), {20, 20, 20, 20, 20, 20}, {}, false}));
  EXPECT_FALSE(report.refused);
  EXPECT_EQ(report.written, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(report.confirmation);
  EXPECT_FALSE(report.confirmation->after);
  EXPECT_FALSE(report.confirmation->misses);
  EXPECT_EQ(park_state_word(*report.confirmation), "readback_failed");
  EXPECT_EQ(sim->torque_locked(), (std::array<bool, 6>{}));
}

// FlakySyscalls counts write calls from 0 and fails the one whose index is fail_write_call.
TEST_F(ArmJobs, TorqueWritesStopAtTheFirstFailingServo) {
  testing::FlakySyscalls flaky;
  SerialTransport port = open_port(flaky);
  flaky.fail_write_call = 1;  // the frame to servo 2
  // Lock writes torque before walking, so a failure at servo 2 leaves servo 1 written and no walk
  // frames sent.
  auto lock = run(port, arm_job::LockTorque{move_params(MoveMode::exact)});
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().code(), "arm_torque_partial");
  EXPECT_EQ(lock.error().text(),
            "per-servo lock torque did not complete for all servos: already wrote [1], servo 2 failed: arm serial I/O "
            "failed: serial I/O error: Input/output error (os error 5)");
  EXPECT_EQ(frame_trace(), (Trace{"03@1=1"})) << "nothing moves";

  sim->clear_received();
  sim->update_knobs([](sim_arm::Knobs& k) { k.cache_follows_servos = true; });
  flaky.write_calls = 0;
  // Index 11 is the twelfth write: 1 read + 6 exact frames + 1 read is 8, then servos 1 to 3 take
  // three more, so the write for servo 4 fails.
  flaky.fail_write_call = 1 + 7 + 3;  // 0x0B, 6 x 0x33, 0x0B, then servos 1..3 succeed
  auto release =
      run(port, arm_job::ReleaseTorque{move_params(MoveMode::exact), {4095, 4095, 4095, 4095, 4095, 4095}, {}, false});
  ASSERT_FALSE(release);
  // TorquePartial keeps the servos written before the failure and the 1-based id of the one that
  // failed.
  EXPECT_EQ(release.error().as<arm_error::TorquePartial>().written, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(release.error().as<arm_error::TorquePartial>().failing_servo, 4);
  // The simulated arm applies frames on its own thread; the last ones written
  // may still be on their way when the job returns.
  const std::array<bool, 6> expected{false, false, false, true, true, true};
  // Polls for at most 500 × 10 ms = 5 s of real time, because the simulated arm's thread does not
  // follow the manual clock.
  for (int i = 0; i < 500 && sim->torque_locked() != expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sim->torque_locked(), expected);
}

// Shrinks the parameter bytes of the simulated position reply to map reply length to outcome.
TEST_F(ArmJobs, ReplyLengthsOfThePositionRead) {
  SerialTransport port = open_port();
  struct Case {
    std::size_t bytes;
    std::string outcome;
  };
  // 5 bytes is under the six-byte minimum and fails as serial I/O. 12 and 23 pass that check but
  // are short of the 30 bytes a full read gives here, so they fail as arm_readback_incomplete.
  const Case cases[] = {
      {5, "arm serial I/O failed: coordinates reply too short: need 6 bytes, got 5"},
      {12, "arm_readback_incomplete"},
      {23, "arm_readback_incomplete"},
      {30, "ok"},
  };
  sim->set_positions({11, 22, 33, 44, 55, 66});
  for (const Case& c : cases) {
    sim->update_knobs([&](sim_arm::Knobs& k) { k.reply_parameter_bytes = c.bytes; });
    auto read = read_servo_positions(port);
    if (c.outcome == "ok") {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, (JointCounts{11, 22, 33, 44, 55, 66}));
    } else if (c.outcome == "arm_readback_incomplete") {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code(), c.outcome);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), c.outcome);
    }
  }
}

// Traced from the cases: sync travel is counts × 1500 / speed ms and exact travel is 3 × counts ×
// time / 40000 ms, both rounded up. The result is raised to a 300 ms floor and held to the cap. A
// zero speed or time, or unknown positions, gives the cap.
TEST(TravelEstimate, Table) {
  using std::chrono::milliseconds;
  const AxisCounts sent{2000, 0, 0, 0, 0, 0};
  const PositionMemory at_zero = JointCounts{0, 0, 0, 0, 0, 0};
  const PositionMemory there = JointCounts{2000, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    milliseconds cap;
    PositionMemory positions;
    MoveMode mode;
    std::uint16_t speed_or_time;
    std::uint64_t estimate;
  };
  // For example, sync 2000 × 1500 / 300 = 10000. Exact 3 × 2000 × 4000 / 40000 = 600. Speed 7
  // gives about 428571, held to 20000. A cap of 250 wins over the 300 floor.
  const Case cases[] = {
      {"cap under 300 stays the cap", 250ms, at_zero, MoveMode::sync, 300, 250},
      {"no travel still waits the floor", 20000ms, there, MoveMode::sync, 300, 300},
      {"sync: 2000 counts at 300", 20000ms, at_zero, MoveMode::sync, 300, 10000},
      {"sync: capped", 5000ms, at_zero, MoveMode::sync, 300, 5000},
      {"sync: slow speed capped", 20000ms, at_zero, MoveMode::sync, 7, 20000},
      {"sync speed 0 is the cap", 20000ms, at_zero, MoveMode::sync, 0, 20000},
      {"exact: 2000 counts at time 4000", 20000ms, at_zero, MoveMode::exact, 4000, 600},
      {"exact: under the floor", 20000ms, at_zero, MoveMode::exact, 200, 300},
      {"exact time 0 is the cap", 20000ms, at_zero, MoveMode::exact, 0, 20000},
      {"unknown positions are the cap", 7000ms, std::nullopt, MoveMode::exact, 200, 7000},
  };
  for (const Case& c : cases) {
    MoveParams params = move_params(c.mode);
    // Both fields get the value because the mode decides which one the estimate reads.
    params.sync_speed = params.exact_time = c.speed_or_time;
    EXPECT_EQ(travel_estimate_ms(c.cap, c.positions, sent, params), c.estimate) << c.name;
  }
  // Rounding up: 3 * 4001 * 1000 / 40000 = 300.075.
  MoveParams exact = move_params(MoveMode::exact);
  exact.exact_time = 1000;
  // JointCounts{} puts every axis at 0, so axis 1 travels the full 4001 counts.
  EXPECT_EQ(travel_estimate_ms(20s, JointCounts{}, AxisCounts{4001, 0, 0, 0, 0, 0}, exact), 301u);
  MoveParams sync = move_params(MoveMode::sync);
  sync.sync_speed = 1000;
  // 1001 × 1500 / 1000 = 1501.5, rounded up to 1502.
  EXPECT_EQ(travel_estimate_ms(20s, JointCounts{}, AxisCounts{1001, 0, 0, 0, 0, 0}, sync), 1502u);  // 1501.5
}

// A silent arm fails the position read, so the estimate falls back to wait_cap. The job still
// succeeds, open loop.
TEST_F(ArmJobs, AFailedPositionReadMakesTheEstimateTheCap) {
  SerialTransport port = open_port();
  sim->update_knobs([](sim_arm::Knobs& k) { k.silent = true; });
  MoveParams params = move_params(MoveMode::sync);
  params.wait_cap = 2s;
  // The clock is manual, so the difference counts only the sleeps the job made.
  const auto slept_from = clock->monotonic_now();
  auto result = run(port, arm_job::JointMove{"blind", params});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(std::get<arm_reply::Walk>(*result).report.estimated_ms, 2000u);
  EXPECT_EQ(clock->monotonic_now() - slept_from, 2s) << "settle + estimate, no more than the cap";
}

TEST_F(ArmJobs, ClampsAndClawQuantisation) {
  SerialTransport port = open_port();
  // Claw counts that the sync frame can land on exactly are reachable; neighbours such as 1196 and
  // 2837 are not.
  EXPECT_TRUE(claw_reachable(1195));
  EXPECT_TRUE(claw_reachable(1197));
  EXPECT_TRUE(claw_reachable(2833));
  EXPECT_FALSE(claw_reachable(1200));
  EXPECT_FALSE(claw_reachable(1196));
  EXPECT_FALSE(claw_reachable(2837));

  // Axis 2 (3900) is above its 3500 limit and axis 5 (100) below its 300 limit, so both are
  // clamped. The claw's 1200 is off the grid and is reported but sent as given.
  MoveParams params = move_params(MoveMode::sync, {2048, 3900, 2048, 2048, 100, 1200});
  params.limits[1] = {500, 3500};
  params.limits[4] = {300, 3700};
  auto result = run(port, arm_job::JointMove{"cell", params});
  ASSERT_TRUE(result) << result.error().text();
  const WalkReport& report = std::get<arm_reply::Walk>(*result).report;
  // Axis numbers in the report are 1-based.
  EXPECT_EQ(report.clamped_axes, (std::vector<int>{2, 5}));
  EXPECT_EQ(report.unreachable_axes, (std::vector<int>{6}));
  EXPECT_EQ(report.sent, (AxisCounts{2048, 3500, 2048, 2048, 300, 1200}));
  EXPECT_FALSE(report.confirmed);
  EXPECT_EQ(report.note, kOpenLoopNote);
  const auto sync = sim->requests().back();
  ASSERT_EQ(sync.instruction, 0x45);
  // The sync frame holds two bytes per axis from offset 0, with the speed after the six axes. Axis
  // 2 goes out mirrored: 4096 − 3500 = 596.
  EXPECT_EQ(sim_arm::le16(sync.parameters, 2), 4096 - 3500) << "axis 2 mirrored";
  EXPECT_EQ(sim_arm::le16(sync.parameters, 8), 300);
  // Integer division: 6559 / 4 = 1639.
  EXPECT_EQ(sim_arm::le16(sync.parameters, 10), 1639) << "claw (1200 + 5359) / 4";
  EXPECT_EQ(sim_arm::le16(sync.parameters, 12), 300) << "speed";
}

}  // namespace
}  // namespace station
