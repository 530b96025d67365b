#pragma once
// The bodies of the station screen's commands that the shell routes
// (load_station_config, probe_station_arm, station_frame,
// detect_station_chessboard, station_calibration_summary) and the answers of
// the port and load commands whose task did not end normally. Each blocks
// (on the arm, the port, the live session or the disk), so the dispatcher
// runs them on the blocking pool. Here because a loaded station runs
// calibrations, which this folder starts.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/ipc/entry.h"
#include "app/station/source/runtime.h"
#include "base/json.h"

namespace station {

// Switches to the station configured at `path`, over `camera`, with this
// build's calibration runs; the StationReply envelope with the new status.
base::json::Value load_station_config_reply(const std::string& path, StationRuntime& runtime,
                                            std::shared_ptr<CameraLink> camera);

// Asks the current source's arm for its line; the envelope.
base::json::Value probe_station_arm_reply(const StationRuntime& runtime);

// The pane's bytes, or the object the call is rejected with.
std::expected<std::vector<std::uint8_t>, base::json::Value> station_frame_body(const StationRuntime& runtime,
                                                                               std::string_view pane);

// The chessboard check on the current source.
StationAnswer detect_station_chessboard_body(const StationRuntime& runtime,
                                             const std::optional<std::string>& pattern);

// The newest calibration of the current configuration; the envelope.
base::json::Value station_calibration_summary_reply(const StationRuntime& runtime);

// The envelope commands answer a failed task as an ordinary "ok" false.
StationAnswer port_task_failed(std::string_view failure);
StationAnswer load_task_failed(std::string_view failure);

}  // namespace station
