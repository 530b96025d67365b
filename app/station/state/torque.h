#pragma once
// The manual teaching window's status and the texts and checks of torque
// jobs.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "app/station/arm/arm_job.h"
#include "app/station/arm/station_shared.h"
#include "app/station/source/snapshot.h"
#include "base/clock.h"

namespace station {

// Reads the clock first, then the shared state under its lock: open while a
// deadline stands, whole seconds left rounded up (0 once passed), pending
// while a torque job is in flight.
ManualWindow manual_window_status(StationShared& shared, const base::Clock& clock);

// The window's length as the logs print it: 600s, 1.5s.
std::string format_limit(std::chrono::nanoseconds limit);

// The six values as decimal texts.
std::vector<std::string> format_counts(const AxisCounts& counts);

// The report back when all six servos were written; else the error that
// explains why not.
std::expected<TorqueReport, ArmError> check_torque_gate(TorqueReport report);

// What one torque job did, line by line.
std::vector<std::string> torque_report_lines(const TorqueReport& report);

// Records a lock that left the arm in doubt: state 5 and the two lines.
ArmError torque_failure_lines(StationShared& shared, ArmError error, std::string_view context);

}  // namespace station
