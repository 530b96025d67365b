#include "app/station/poses/walk_json.h"

namespace station {

base::json::Value json_counts_array(const AxisCounts& counts) {
  base::json::Value out = base::json::Value::array();
  for (const std::int16_t count : counts) out.push_back(count);
  return out;
}

base::json::Value json_count_texts(const AxisCounts& counts) {
  base::json::Value out = base::json::Value::array();
  for (const std::int16_t count : counts) out.push_back(std::to_string(count));
  return out;
}

base::json::Value walk_report_json(const WalkReport& report) {
  base::json::Value out = base::json::Value::object();
  out["requested"] = json_counts_array(report.requested);
  out["applied"] = json_counts_array(report.sent);
  out["clamped"] = report.clamped_axes;
  out["unreachable"] = report.unreachable_axes;
  out["mode"] = report.sync ? "sync" : "exact";
  out["estimated_move_ms"] = report.estimated_ms;
  out["confirmed"] = report.confirmed;
  out["note"] = report.note;
  return out;
}

}  // namespace station
