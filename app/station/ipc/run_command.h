#pragma once
// run_station_command: one named station command from the page or the
// harness, checked before any source sees it, answered as one StationReply.

#include <memory>
#include <string_view>

#include "app/station/source/station_source.h"
#include "base/json.h"

namespace station {

// The checks of a command's arguments before the source sees them; the
// argument object is the one the source will get.
std::optional<CameraLinkError> check_command_args(StationCommand command, const base::json::Value& args);

// {"ok": true, "result"} or the error reply. Never throws on any input
// (a source that throws is the caller's business).
base::json::Value run_station_command(StationSource& source, std::string_view name, const base::json::Value& args);

}  // namespace station
