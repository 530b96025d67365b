#pragma once
// The JSON answers of joint walks and count lists.

#include <array>
#include <string>
#include <vector>

#include "app/station/arm/arm_job.h"
#include "base/json.h"

namespace station {

// {"applied", "clamped", "confirmed", "estimated_move_ms", "mode", "note",
// "requested", "unreachable"}
base::json::Value walk_report_json(const WalkReport& report);

// The six counts as integers.
base::json::Value json_counts_array(const AxisCounts& counts);
// The six counts as decimal texts, a minus sign for negative ones.
std::array<std::string, 6> counts_to_texts(const AxisCounts& counts);
// Such six texts as a JSON array of texts.
base::json::Value json_count_texts(const std::array<std::string, 6>& texts);
base::json::Value json_count_texts(const AxisCounts& counts);
base::json::Value json_text_array(const std::vector<std::string>& texts);

}  // namespace station
