/*
 * Builds the JSON answers for joint walks: six-axis counts as integer or text arrays, and a walk
 * report whose keys the page reads.
 */
#include "app/station/poses/walk_json.h"

namespace station {

base::json::Value json_counts_array(const AxisCounts& counts) {
  base::json::Value out = base::json::Value::array();
  for (const std::int16_t count : counts) out.push_back(count);
  return out;
}

std::array<std::string, 6> counts_to_texts(const AxisCounts& counts) {
  std::array<std::string, 6> out;
  // std::to_string writes negatives with a leading minus, e.g. -40 becomes "-40".
  for (std::size_t i = 0; i < counts.size(); ++i) out[i] = std::to_string(counts[i]);
  return out;
}

base::json::Value json_count_texts(const std::array<std::string, 6>& texts) {
  // The six texts are copied into a vector so one array builder serves both overloads.
  return json_text_array({texts.begin(), texts.end()});
}

base::json::Value json_count_texts(const AxisCounts& counts) { return json_count_texts(counts_to_texts(counts)); }

base::json::Value json_text_array(const std::vector<std::string>& texts) {
  base::json::Value out = base::json::Value::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

base::json::Value walk_report_json(const WalkReport& report) {
  base::json::Value out = base::json::Value::object();
  out["requested"] = json_counts_array(report.requested);
  // The page sees the counts actually sent under the key "applied", next to the "requested" ones.
  out["applied"] = json_counts_array(report.sent);
  out["clamped"] = report.clamped_axes;
  out["unreachable"] = report.unreachable_axes;
  // A report without sync is labelled "exact".
  out["mode"] = report.sync ? "sync" : "exact";
  out["estimated_move_ms"] = report.estimated_ms;
  out["confirmed"] = report.confirmed;
  out["note"] = report.note;
  return out;
}

}  // namespace station
