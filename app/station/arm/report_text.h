#pragma once
// The texts that describe arm results: counts lists, joint-move reports and
// the safe-pose confirmation.

#include <optional>
#include <string>
#include <vector>

#include "app/station/arm/arm_error.h"

namespace station {

struct WalkReport;

// "[1, 2, 3, 4, 5, 6]", or "unreadable" when absent.
std::string format_counts_list(const std::optional<JointCounts>& counts);
// "[1, 2]", "[]".
std::string bracketed_list(const std::vector<int>& values);

// The confirmation is accepted exactly when the hard gate would let a
// release pass with confirmation required.
bool park_confirmed(const ParkConfirmation& confirmation);
// "within_tolerance", "refreshed_but_out_of_tolerance", "cache_not_refreshed"
// or "readback_failed".
std::string park_state_word(const ParkConfirmation& confirmation);
std::string park_confirmation_report(const ParkConfirmation& confirmation);

// The lines that describe one joint move.
std::vector<std::string> walk_report_lines(const WalkReport& report);

}  // namespace station
