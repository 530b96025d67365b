/*
 * Converts the accuracy probe's request record into AccuracyProbeRequest and builds the JSON
 * replies of its commands. Each record is expected to come out of read_record with
 * records::kAccuracyProbe, which leaves every field key present.
 */
#include "app/shell/accuracy_probe.h"

namespace shell {

using base::json::Value;

namespace {

// at() needs the key to exist; read_record stores absent optional fields as null, which this turns
// into nullopt.
template <class T>
std::optional<T> optional_of(const Value& record, const char* key) {
  const Value& value = record.at(key);
  if (value.is_null()) return std::nullopt;
  return value.get<T>();
}

}  // namespace

// Does no checking of its own; the types were already checked against the record spec, so each
// get<> matches its field's kind.
AccuracyProbeRequest accuracy_probe_request(const Value& record) {
  return AccuracyProbeRequest{
      .session_id = record.at("sessionId").get<std::string>(),
      .left = record.at("left").get<std::uint32_t>(),
      .top = record.at("top").get<std::uint32_t>(),
      .width = record.at("width").get<std::uint32_t>(),
      .height = record.at("height").get<std::uint32_t>(),
      .current_distance_mm = optional_of<double>(record, "currentDistanceMm"),
      .baseline_mm = optional_of<double>(record, "baselineMm"),
      .frames = optional_of<std::uint32_t>(record, "frames"),
      .warmup_frames = optional_of<std::uint32_t>(record, "warmupFrames"),
  };
}

Value command_outcome_ok(Value result) {
  Value out = Value::object();
  out["ok"] = true;
  out["result"] = std::move(result);
  return out;
}

Value command_outcome_error(std::string_view text) {
  Value out = Value::object();
  out["error"] = std::string(text);
  out["ok"] = false;
  return out;
}

// With no progress the counters default, giving zero counts and running false.
Value accuracy_progress_json(const std::optional<AccuracyCounters>& progress) {
  const AccuracyCounters counters = progress.value_or(AccuracyCounters{});
  Value out = Value::object();
  out["framesRequested"] = counters.frames_requested;
  out["framesUsed"] = counters.frames_used;
  out["running"] = progress.has_value();
  return out;
}

}  // namespace shell
