#pragma once
// The bodies of station_command and station_snapshot as one call each: the
// backend commands run them on a blocking worker, the automation harness on
// its own thread. Success is the value the page gets; failure the object its
// call is rejected with.

#include <expected>
#include <string_view>

#include "app/station/source/runtime.h"
#include "base/json.h"

namespace station {

using StationAnswer = std::expected<base::json::Value, base::json::Value>;

// The current source runs the command: "ok" true is the answer, "ok" false
// the rejection.
StationAnswer station_command_body(const StationRuntime& runtime, std::string_view name,
                                   const base::json::Value& args);
StationAnswer station_snapshot_body(const StationRuntime& runtime);

// The failures of a body that did not end normally, around the task's text.
base::json::Value station_command_task_failed(std::string_view failure);
base::json::Value station_snapshot_task_failed(std::string_view failure);

// The bodies run to completion on the calling thread; a body that throws
// gives the task failure, as on a worker.
StationAnswer run_station_command_now(const StationRuntime& runtime, std::string_view name,
                                      const base::json::Value& args);
StationAnswer run_station_snapshot_now(const StationRuntime& runtime);
// The same against a source the caller took once (the automation harness
// drives one source for its whole run).
StationAnswer run_station_command_now(StationSource& source, std::string_view name, const base::json::Value& args);
StationAnswer run_station_snapshot_now(StationSource& source);

}  // namespace station
