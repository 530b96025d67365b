#pragma once
// The StationReply envelope of the station commands. Every object here is a
// map whose keys come out in byte order.

#include <expected>
#include <string>
#include <string_view>

#include "app/station/source/camera_link.h"
#include "app/station/source/station_source.h"
#include "base/json.h"

namespace station {

// {"code", "detail" (only for a coded error that has one), "error", "ok": false}
base::json::Value error_reply_json(const CameraLinkError& error);

// A coded error with that message and no detail.
CameraLinkError reply_error(std::string_view code, std::string text);

// The envelope: {"ok": true, "result"} or {"code", "error", "ok": false}.
base::json::Value station_reply_ok(base::json::Value result);
base::json::Value station_reply_error(std::string_view code, std::string_view error);
base::json::Value station_reply_json(const std::expected<base::json::Value, SourceReason>& result);

}  // namespace station
