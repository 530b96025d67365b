#pragma once
// The bodies of the two camera commands, over whatever source is current:
// one pane as bytes (the JPEG itself, or depth as a KVZD payload), and the
// chessboard check on the left eye.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "app/station/ipc/entry.h"
#include "app/station/source/station_source.h"

namespace station {

inline constexpr std::string_view kUnknownPane = "unknown_pane";

// The pane's bytes, or the error whose object rejects the call.
std::expected<std::vector<std::uint8_t>, CameraLinkError> run_station_frame(StationSource& source,
                                                                            std::string_view pane);

// The KVZD payload of a depth map (the map is not checked here).
std::vector<std::uint8_t> kvzd_payload(const station_frame::DepthMap& depth);

// The ChessboardDetection object, or {"code", "error", "ok": false}. No
// pattern means "8x6", the page's default.
StationAnswer run_detect_station_chessboard(StationSource& source, std::optional<std::string_view> pattern);

// The failures of a body that did not end normally, around the task's text.
base::json::Value station_frame_task_failed(std::string_view failure);
base::json::Value chessboard_task_failed(std::string_view failure);

}  // namespace station
