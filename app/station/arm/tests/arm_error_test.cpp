/*
 * Checks the code and the exact text of each ArmError variant listed, the park-confirmation report
 * in its readback-failed, within-band and out-of-tolerance states, and the joint-move report
 * lines. Each case pairs a built error with its expected strings, so any change of wording in the
 * formatters shows up as a failed expectation.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "app/station/arm/arm_error.h"
#include "app/station/arm/arm_job.h"
#include "app/station/arm/report_text.h"

namespace station {
namespace {

using namespace std::chrono_literals;

// One timeout reused both as a top-level I/O error and as the cause inside ReadbackFailed and
// TorquePartial; its text recurs inside those expected strings.
ArmError io_timeout() {
  return ArmError::io(TransportError{TransportError::Timeout{"response cmd=0x0B", 500ms}});
}

TEST(ArmErrorText, EveryVariantWithItsCode) {
  // before equals after, so this confirmation counts as stale: the NotAtPark text shows
  // cache_not_refreshed even though every axis is within the band.
  ParkConfirmation stale{.channel = ParkConfirmChannel::at32_cache,
                         .target = {2048, 2048, 2048, 2048, 2048, 1195},
                         .tolerance = {20, 20, 20, 20, 20, 20},
                         .before = JointCounts{2048, 2048, 2048, 2048, 2048, 1195},
                         .after = JointCounts{2048, 2048, 2048, 2048, 2048, 1195},
                         .misses = std::vector<AxisMiss>{}};
  // Each case is checked against code() and against text().
  struct Case {
    ArmError error;
    const char* code;
    std::string text;
  };
  // read is off from target by 2 on x and by 30 on z, and matches on the other axes; the
  // NotConverged cases below reuse both.
  const Coordinates target{{120, -35, 200, 0, 0, 1195}};
  const Coordinates read{{118, -35, 230, 0, 0, 1195}};
  // The NotConverged cases show both branches: an empty miss list reads "every axis is within
  // tolerance", while {1, -2, 1} reads "Joint 1 is off by -2 counts (tolerance 1 counts)".
  // Durations print as 20s and 1.5s for 1500ms. The spawn text expects EAGAIN to be error 11, as
  // on Linux.
  const Case cases[] = {
      {ArmError{arm_error::Config{config_failure(config_error::MoveSpeedZero{})}}, "station_config",
       config_failure(config_error::MoveSpeedZero{}).text()},
      {io_timeout(), "arm_io", "arm serial I/O failed: timed out after 500ms waiting for response cmd=0x0B"},
      {ArmError{arm_error::WorkerUnavailable{"joint move", "the worker thread has already exited"}},
       "arm_worker_unavailable",
       "the arm worker thread is unavailable, cannot joint move: the worker thread has already exited"},
      {ArmError{arm_error::WorkerSpawnFailed{base::OsError{EAGAIN, {}}}}, "arm_worker_spawn_failed",
       "cannot spawn the arm worker thread: Resource temporarily unavailable (os error 11)"},
      {ArmError{arm_error::ReadbackIncomplete{"servo_positions (0x0B returned only 12 bytes of coordinates, no 6 "
                                              "servo positions)"}},
       "arm_readback_incomplete",
       "the coordinate readback is missing servo_positions (0x0B returned only 12 bytes of coordinates, no 6 servo "
       "positions): cannot do a per-axis judgement. Under the joint-counts convention the confirmation read requires "
       "the `0x0B` reply to carry 6 servo positions (payload ≥ 24 bytes); please check the firmware version and baud "
       "rate, and do not judge \"confirmed\" when something is missing"},
      {ArmError{arm_error::NotConverged{20s, target, read, {}, 12, 3}}, "arm_not_converged",
       "the walk did not converge within 20s to target x=120 y=-35 z=200 pitch=0 roll=0 claw=1195: last read x=118 "
       "y=-35 z=230 pitch=0 roll=0 claw=1195, every axis is within tolerance (12 readbacks, 3 of them failed)"},
      {ArmError{arm_error::NotConverged{1500ms, target, read, {{1, -2, 1}, {3, 30, 20}}, 4, 0}}, "arm_not_converged",
       "the walk did not converge within 1.5s to target x=120 y=-35 z=200 pitch=0 roll=0 claw=1195: last read x=118 "
       "y=-35 z=230 pitch=0 roll=0 claw=1195, Joint 1 is off by -2 counts (tolerance 1 counts); Joint 3 is off by 30 "
       "counts (tolerance 20 counts) (4 readbacks, 0 of them failed)"},
      {ArmError{arm_error::ReadbackFailed{5, 20s, share(io_timeout())}}, "arm_readback_failed",
       "all 5 readbacks failed within 20s; cannot decide whether it arrived: arm serial I/O failed: timed out after "
       "500ms waiting for response cmd=0x0B"},
      {ArmError{arm_error::Busy{"lock torque", "Calibrating: it is busy", 0}}, "arm_busy",
       "cannot lock torque right now: Calibrating: it is busy"},
      {ArmError{arm_error::NotAtPark{"release torque", stale}}, "arm_not_at_park",
       "the arm is not confirmed to be at the safe pose; refusing to release torque (not a single servo was written, "
       "torque is unchanged): not confirmed (cache_not_refreshed; channel 0x0B): before the walk [2048, 2048, 2048, "
       "2048, 2048, 1195]; after the walk [2048, 2048, 2048, 2048, 2048, 1195]; every axis is within the "
       "confirmation band ([20, 20, 20, 20, 20, 20])"},
      {ArmError{arm_error::InvalidSpeed{}}, "arm_invalid_speed",
       "the joint-walk speed cannot be 0: the firmware treats 0 as **top speed**, which this station does not allow "
       "(give 1..=3400); not a single byte was sent this time"},
      {ArmError{arm_error::TorquePartial{"release torque", {}, 1, share(io_timeout())}}, "arm_torque_partial",
       "per-servo release torque did not complete for all servos: already wrote [], servo 1 failed: arm serial I/O "
       "failed: timed out after 500ms waiting for response cmd=0x0B"},
      {ArmError{arm_error::TorquePartial{"lock torque", {1, 2, 3}, 4, share(io_timeout())}}, "arm_torque_partial",
       "per-servo lock torque did not complete for all servos: already wrote [1, 2, 3], servo 4 failed: arm serial I/O "
       "failed: timed out after 500ms waiting for response cmd=0x0B"},
      {ArmError{arm_error::Internal{"the read job returned fewer than 6 joint counts"}}, "station_internal",
       "internal invariant broken: the read job returned fewer than 6 joint counts (no guessing, no continuing; "
       "please report this error as-is)"},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so the remaining cases are still checked after one fails.
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(ParkConfirmationReport, StatesAndDetails) {
  // Neither an after-read nor a misses list, the readback_failed shape; the later cases copy it
  // and add to it.
  ParkConfirmation base{.channel = ParkConfirmChannel::servo_read,
                        .target = {100, 200, 300, 400, 500, 600},
                        .tolerance = {5, 5, 5, 5, 5, 5},
                        .before = JointCounts{1, 2, 3, 4, 5, 6}};
  ParkConfirmation failed = base;  // no read after the walk
  EXPECT_FALSE(park_confirmed(failed));
  EXPECT_EQ(park_confirmation_report(failed),
            "not confirmed (readback_failed; channel 0x38): before the walk [1, 2, 3, 4, 5, 6]; after the walk "
            "unreadable; no confirmation value was read, so no comparison is possible");
  ParkConfirmation within = base;
  // Axis 2 reads 203 and axis 5 reads 495, each within 5 of its target; before [1..6] differs from
  // after, so the cache counts as refreshed and the result is confirmed.
  within.after = JointCounts{100, 203, 300, 400, 495, 600};
  within.misses = std::vector<AxisMiss>{};
  EXPECT_TRUE(park_confirmed(within));
  EXPECT_EQ(park_confirmation_report(within),
            "confirmed (within_tolerance; channel 0x38): before the walk [1, 2, 3, 4, 5, 6]; after the walk [100, 203, "
            "300, 400, 495, 600]; every axis is within the confirmation band ([5, 5, 5, 5, 5, 5])");
  ParkConfirmation off = within;
  // With no before-read the refresh check is skipped, so only the misses decide.
  off.before.reset();
  // The expected text shows these as axis 2 target 200 read 230 off by +30, and axis 6 target 600
  // read 590 off by -10; either miss alone rejects the confirmation.
  off.misses = std::vector<AxisMiss>{{2, 230, 200, 30}, {6, 590, 600, -10}};
  EXPECT_FALSE(park_confirmed(off));
  EXPECT_EQ(park_confirmation_report(off),
            "not confirmed (refreshed_but_out_of_tolerance; channel 0x38): before the walk unreadable; after the walk "
            "[100, 203, 300, 400, 495, 600]; Joint 2 target 200 read 230 (off by +30, tolerance 5); Joint 6 target "
            "600 read 590 (off by -10, tolerance 5)");
}

TEST(WalkReportText, LinesAndTheOpenLoopNote) {
  // Pins the note's length, so any change to its wording fails here.
  EXPECT_EQ(kOpenLoopNote.size(), 326u);
  // Axis 2 is clamped from 4000 to 3000 and axis 5 from 10 to 100; axis 6 is listed as
  // unreachable, giving the three lines below.
  WalkReport report{.label = "cell",
                    .clamped_axes = {2, 5},
                    .unreachable_axes = {6},
                    .estimated_ms = 1250,
                    .requested = {1, 4000, 3, 4, 10, 1200},
                    .sent = {1, 3000, 3, 4, 100, 1200}};
  EXPECT_EQ(walk_report_lines(report),
            (std::vector<std::string>{
                "  estimated movement 1250 ms (settle follows)",
                "  limit clamp (requested values exceed joint_limits; sent only after clamping to the limit table): "
                "axis 2: 4000 -> 3000, axis 5: 10 -> 100",
                "  sync quantization unreachable (1-based axis numbers [6]): the gripper can only land on discrete "
                "points, so the actual position differs from the sent value by a few counts"}));
  // With both axis lists empty, only the estimate line remains.
  report.clamped_axes.clear();
  report.unreachable_axes.clear();
  EXPECT_EQ(walk_report_lines(report).size(), 1u);
}

}  // namespace
}  // namespace station
