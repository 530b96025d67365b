/*
 * Builds the StationReply JSON envelope: station_reply_ok and station_reply_error make the two
 * shapes, and the other functions adapt CameraLinkError and SourceReason onto them.
 */
#include "app/station/ipc/reply.h"

namespace station {

base::json::Value error_reply_json(const CameraLinkError& error) {
  base::json::Value out = station_reply_error(error.code(), error.message());
  // detail_text gives a pointer that may be null to an optional that may be empty; only when both
  // hold a value does "detail" appear, making the error object four keys instead of three.
  if (const auto* detail = error.detail_text(); detail != nullptr && detail->has_value()) out["detail"] = **detail;
  return out;
}

CameraLinkError reply_error(std::string_view code, std::string text) {
  return CameraLinkError::coded(std::move(text), code);
}

base::json::Value station_reply_ok(base::json::Value result) {
  base::json::Value out = base::json::Value::object();
  out["ok"] = true;
  out["result"] = std::move(result);
  return out;
}

base::json::Value station_reply_error(std::string_view code, std::string_view error) {
  base::json::Value out = base::json::Value::object();
  out["code"] = std::string(code);
  out["error"] = std::string(error);
  out["ok"] = false;
  return out;
}

base::json::Value station_reply_json(const std::expected<base::json::Value, SourceReason>& result) {
  if (result) return station_reply_ok(*result);
  return station_reply_error(result.error().code, result.error().message);
}

}  // namespace station
