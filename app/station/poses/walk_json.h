#pragma once
// The JSON answers of joint walks and count lists.

#include "app/station/arm/arm_job.h"
#include "base/json.h"

namespace station {

// {"applied", "clamped", "confirmed", "estimated_move_ms", "mode", "note",
// "requested", "unreachable"}
base::json::Value walk_report_json(const WalkReport& report);

// The six counts as integers, and as decimal texts.
base::json::Value json_counts_array(const AxisCounts& counts);
base::json::Value json_count_texts(const AxisCounts& counts);

}  // namespace station
