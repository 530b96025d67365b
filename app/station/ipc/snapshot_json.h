#pragma once
// station_snapshot_json: the station screen's whole state as one JSON object
// (no envelope), keys in byte order at every level.

#include <expected>

#include "app/station/source/station_source.h"
#include "base/json.h"

namespace station {

// The snapshot record as JSON, with the "poses" object built from its rows.
base::json::Value snapshot_value(const StationSnapshot& snapshot);

// Asks the source for its snapshot and capability; an unavailable capability
// replaces the readout. Failure is the error reply.
std::expected<base::json::Value, base::json::Value> station_snapshot_json(StationSource& source);

}  // namespace station
