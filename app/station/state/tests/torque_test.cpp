// The torque job's gate, its report lines, the window status and the limit
// text.

#include "app/station/state/torque.h"

#include <gtest/gtest.h>

namespace station {
namespace {

// A report that passes the gate: a target pose and all six servos written, with no refusal or
// error.
TorqueReport six_written() {
  TorqueReport report;
  report.target = {2043, 2092, 1195, 1250, 2000, 1200};
  report.written = {1, 2, 3, 4, 5, 6};
  return report;
}

// A confirmation whose before and after positions equal the target, with no misses; the
// report-lines test expects it to read as not confirmed (cache_not_refreshed).
ParkConfirmation frozen_cache() {
  ParkConfirmation confirmation;
  confirmation.target = {2043, 2092, 1195, 1250, 2000, 1200};
  confirmation.tolerance = {20, 20, 20, 20, 20, 20};
  confirmation.before = confirmation.target;
  confirmation.after = confirmation.target;
  confirmation.misses = std::vector<AxisMiss>{};
  return confirmation;
}

// The gate's checks run in a fixed order, so each case adds one fault to a passing report: five
// servos written, a refusal without a confirmation, a refusal with one (arm_not_at_park), and a
// walk error whose own code comes through.
TEST(TorqueGate, FirstMatchWins) {
  EXPECT_TRUE(check_torque_gate(six_written()));

  TorqueReport five = six_written();
  five.written.pop_back();
  EXPECT_NE(check_torque_gate(five).error().text().find(
                "the torque job has neither an error nor all six servos written"),
            std::string::npos);

  TorqueReport refused_blind = six_written();
  refused_blind.refused = true;
  EXPECT_NE(check_torque_gate(refused_blind).error().text().find(
                "the hard gate refused but carried no confirmation result (verdict and report disagree)"),
            std::string::npos);

  TorqueReport refused = six_written();
  refused.refused = true;
  refused.confirmation = frozen_cache();
  EXPECT_EQ(check_torque_gate(refused).error().code(), "arm_not_at_park");

  TorqueReport failed = six_written();
  failed.walk_error = ArmError{arm_error::InvalidSpeed{}};
  EXPECT_EQ(check_torque_gate(failed).error().code(), "arm_invalid_speed");
}

TEST(TorqueReportLines, ConfirmationWrittenServosRefusalAndError) {
  // A report with no operation set prints as release torque. starts_with leaves the rest of the
  // second line open. Because this report is not a refusal, the unconfirmed line keeps its
  // releasing-as-usual tail.
  TorqueReport report = six_written();
  report.confirmation = frozen_cache();
  const auto lines = torque_report_lines(report);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "release torque: safe pose [2043, 2092, 1195, 1250, 2000, 1200]");
  EXPECT_TRUE(lines[1].starts_with("  confirmation after the walk: not confirmed (cache_not_refreshed; channel 0x0B)"))
      << lines[1];
  EXPECT_EQ(lines[2],
            "  could not confirm the safe pose (cache_not_refreshed): this is a report, not a failure; releasing "
            "torque as usual under the current config");
  EXPECT_EQ(lines[3], "  per-servo torque writes succeeded 6/6: servos [1, 2, 3, 4, 5, 6]");

  // A refusal with no confirmation, written servos or walk yields just the header, the refusal
  // line and the failure; the target stays zeroed.
  TorqueReport refused;
  refused.operation = TorqueOperation::Lock;
  refused.refused = true;
  refused.walk_error = ArmError{arm_error::InvalidSpeed{}};
  const auto refusal = torque_report_lines(refused);
  ASSERT_EQ(refusal.size(), 3u);
  EXPECT_EQ(refusal[0], "lock torque: safe pose [0, 0, 0, 0, 0, 0]");
  EXPECT_EQ(refusal[1],
            "  the hard gate (park_confirm_required = true) refused: not one servo was written, the torque stays as "
            "it was");
  EXPECT_TRUE(refusal[2].starts_with("  failed: the joint-walk speed cannot be 0")) << refusal[2];
}

// With no deadline the window is neither released nor counting. After a 600 s deadline is set, the
// clock steps to each row's offset: at 1 ms it still rounds up to 600, at 599.8 s the 200 ms left
// rounds up to 1, and at the deadline or later it reads 0.
TEST(ManualWindowStatus, SecondsLeftRoundUpAndStopAtZero) {
  base::ManualClock clock;
  StationShared shared;
  EXPECT_FALSE(manual_window_status(shared, clock).released);
  EXPECT_FALSE(manual_window_status(shared, clock).seconds_left);
  shared.fields.manual_deadline = clock.monotonic_now() + std::chrono::seconds(600);
  shared.fields.torque_pending = true;
  const std::vector<std::pair<std::chrono::milliseconds, std::uint64_t>> rows{
      {std::chrono::milliseconds(0), 600}, {std::chrono::milliseconds(1), 600}, {std::chrono::milliseconds(999), 600},
      {std::chrono::milliseconds(599'800), 1}, {std::chrono::milliseconds(600'000), 0},
      {std::chrono::milliseconds(700'000), 0}};
  std::chrono::milliseconds at{0};
  for (const auto& [when, left] : rows) {
    // The clock moves by the difference from the previous row, so each row's offset is measured
    // from when the deadline was set.
    clock.advance(when - at);
    at = when;
    const ManualWindow window = manual_window_status(shared, clock);
    EXPECT_TRUE(window.released);
    EXPECT_TRUE(window.pending);
    EXPECT_EQ(window.seconds_left, left) << when.count();
  }
}

TEST(ManualWindowStatus, TheLimitPrintsAsSeconds) {
  EXPECT_EQ(format_limit(std::chrono::seconds(600)), "600s");
  EXPECT_EQ(format_limit(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_counts({-1, 0, 4095, 1, 2, 3}), (std::vector<std::string>{"-1", "0", "4095", "1", "2", "3"}));
}

}  // namespace
}  // namespace station
