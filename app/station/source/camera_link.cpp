/*
 * Names panes and pane formats, and renders a CameraLinkError into its message, code and optional
 * detail by looking at which error form it holds. NotRunningCameraLink answers every request with
 * the same not-running text: frame requests fail as a coded frame_unavailable error, status
 * reports not live with that text as its reason, and describe returns the text itself.
 */
#include "app/station/source/camera_link.h"

#include <fmt/format.h>

#include "base/overloaded.h"

namespace station {

std::string_view pane_display_name(StationPane pane) {
  switch (pane) {
    case StationPane::Left: return "left eye";
    case StationPane::Right: return "right eye";
    case StationPane::Depth: return "depth";
  }
  // Reached only for a value outside the three enumerators, which then reads as depth.
  return "depth";
}

std::string_view pane_format_name(PaneFormat format) {
  // Any value other than Jpeg is named Depth16Le.
  return format == PaneFormat::Jpeg ? "Jpeg" : "Depth16Le";
}

std::string CameraLinkError::message() const {
  // Each of the three error forms has its own branch, so a coded error returns its message
  // unchanged.
  return std::visit(base::Overloaded{
                        [](const link_error::Coded& e) { return e.message; },
                        [](const link_error::Internal& e) { return fmt::format("bridge internal error: {}", e.text); },
                        [](const link_error::Io& e) { return fmt::format("HTTP read/write error: {}", e.error.message()); },
                    },
                    detail);
}

std::string_view CameraLinkError::code() const {
  if (const auto* coded = std::get_if<link_error::Coded>(&detail)) return coded->code;
  return "internal";
}

const std::optional<std::string>* CameraLinkError::detail_text() const {
  // Points into this error's own storage, so the result is valid only while the error lives; the
  // other forms give null.
  if (const auto* coded = std::get_if<link_error::Coded>(&detail)) return &coded->detail;
  return nullptr;
}

CameraLinkError pane_unavailable_error(StationPane pane, std::string_view text) {
  return CameraLinkError::coded(fmt::format("{} pane unavailable: {}", pane_display_name(pane), text),
                                kFrameUnavailable);
}

const std::string_view kLiveSessionNotRunning =
    "pelvaron's strict frame-set session is not running: open the live view once on the \"Devices\" page(station "
    "frames read the same source and never open the camera themselves)";

std::expected<StationFrame, CameraLinkError> NotRunningCameraLink::frame(StationPane pane) {
  return std::unexpected(pane_unavailable_error(pane, kLiveSessionNotRunning));
}

// A pair has no single pane, so its error is worded for the left eye.
std::expected<std::pair<StationFrame, StationFrame>, CameraLinkError> NotRunningCameraLink::stereo_pair() {
  return std::unexpected(pane_unavailable_error(StationPane::Left, kLiveSessionNotRunning));
}

std::optional<std::string> NotRunningCameraLink::unavailable_reason(StationPane) {
  return std::string(kLiveSessionNotRunning);
}

CameraStatus NotRunningCameraLink::status(StationPane pane) {
  // Builds the status from unavailable_reason, so reason is always filled here.
  return CameraStatus{.live = false, .reason = unavailable_reason(pane)};
}

std::string NotRunningCameraLink::describe() { return std::string(kLiveSessionNotRunning); }

}  // namespace station
