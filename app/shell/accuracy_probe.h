#pragma once
// The accuracy probe as the shell sees it: the request the page sends, and
// the replies of its two commands. Both answer the CommandOutcome envelope,
// a generic map whose keys sort byte-wise: {"ok": true, "result": …} or
// {"error": text, "ok": false}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/live_frame_ops.h"
#include "base/json.h"

namespace shell {

struct AccuracyProbeRequest {
  std::string session_id;
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  std::optional<double> current_distance_mm;
  std::optional<double> baseline_mm;
  std::optional<std::uint32_t> frames;
  std::optional<std::uint32_t> warmup_frames;
};

// The request from its record, already checked by records::kAccuracyProbe.
AccuracyProbeRequest accuracy_probe_request(const base::json::Value& record);

base::json::Value command_outcome_ok(base::json::Value result);
base::json::Value command_outcome_error(std::string_view text);

// {"framesRequested", "framesUsed", "running"}; idle (none) is false with
// zero counts.
base::json::Value accuracy_progress_json(const std::optional<AccuracyCounters>& progress);

}  // namespace shell
