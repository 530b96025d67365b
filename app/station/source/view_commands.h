#pragma once
// The two picture commands every source with a camera answers the same way.

#include <optional>

#include "app/station/source/station_command.h"
#include "app/station/source/station_source.h"
#include "base/json.h"

namespace station {

// set_preview_visible: "visible" (true when absent); set_view_mode: "mode"
// "depth" or "stereo". Both answer null. Any other command: none, left to the
// caller.
std::optional<base::json::Value> apply_view_args(ViewSettings& view, StationCommand command,
                                                 const base::json::Value& args);

bool view_mode_is_depth(const ViewSettings& view);

}  // namespace station
