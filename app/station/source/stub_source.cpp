/*
 * Builds the stub source's answers: a fixed idle snapshot, with camera pane status layered on only
 * when a link is held. Commands reach apply_view_args only with a link; any command it does not
 * answer, every arm probe, and every frame request without a link fail with a coded error.
 * apply_camera_status is also used by Station::snapshot as its last step.
 */
#include "app/station/source/stub_source.h"

#include <fmt/format.h>

#include "app/station/source/view_commands.h"

namespace station {

StationSnapshot idle_snapshot() {
  StationSnapshot out;
  out.state = "IDLE";
  out.state_label = "Idle";
  out.primary = {.action = PrimaryAction::start, .label = "Start calibration", .enabled = true};
  // Formats the count 0, so the line reads "0 poses in total".
  out.progress = fmt::format("{} poses in total", 0);
  out.message = "Idle: mount the device on the arm, then press \"Start calibration\"";
  out.result = {.ok = false, .line = "None yet (press \"Start calibration\")", .run_dir = {}};
  out.deploy = {.state = "idle", .line = {}};
  // The stub's speeds are fixed display values, not derived from a file.
  out.speed = {.move_speed = 300, .park_speed = 300, .park_time_ms = 800, .exact_speed = 400};
  out.device = {.line = "No device detected: probe automatically when the window opens", .readiness = std::nullopt};
  return out;
}

// pair is live only when both left and right are live. The device line gains the link's
// description once when any single pane is live; for example, left live and right down gives pair
// false, but the suffix is still added.
void apply_camera_status(StationSnapshot& snapshot, CameraLink& link) {
  const CameraStatus left = link.status(StationPane::Left);
  const CameraStatus right = link.status(StationPane::Right);
  const CameraStatus depth = link.status(StationPane::Depth);
  snapshot.view.pair = left.live && right.live;
  snapshot.view.depth = depth.live;
  snapshot.panes.left = {left.live, left.reason};
  snapshot.panes.right = {right.live, right.reason};
  snapshot.panes.depth = {depth.live, depth.reason};
  if (left.live || right.live || depth.live) {
    snapshot.device.line = fmt::format("{}; camera: {}", snapshot.device.line, link.describe());
  }
}

StationSnapshot StubSource::snapshot() {
  StationSnapshot out = idle_snapshot();
  if (camera_) {
    apply_camera_status(out, *camera_);
    // view.mode is copied only with a camera; without one it keeps the snapshot's default.
    out.view.mode = view_mode_is_depth(view_);
  }
  return out;
}

std::expected<base::json::Value, CameraLinkError> StubSource::command(StationCommand command,
                                                                      const base::json::Value& args) {
  if (camera_) {
    // View commands are tried first. When apply_view_args yields nothing, control falls through to
    // the refusal, which names the command.
    if (auto view = apply_view_args(view_, command, args)) return std::move(*view);
  }
  return std::unexpected(CameraLinkError::coded(
      fmt::format("Command \"{}\" is unavailable: this is a simulated source (the station state machine is not "
                  "wired to it yet; real hardware is unverified too)",
                  command.name()),
      kSourceUnavailable));
}

std::expected<StationFrame, CameraLinkError> StubSource::frame(StationPane pane) {
  // With a link, frames come straight from it; otherwise the error carries kFrameUnavailable
  // instead of kSourceUnavailable.
  if (camera_) return camera_->frame(pane);
  return std::unexpected(CameraLinkError::coded(
      fmt::format("{} pane unavailable: this source has no camera frame right now (real hardware is unverified; "
                  "neither capture nor depth reading is wired to the bridge yet)",
                  pane_display_name(pane)),
      kFrameUnavailable));
}

// Fixed answer: this source always reports itself unavailable and simulated.
Capability StubSource::capability() const {
  return Capability{
      .available = false,
      .simulated = true,
      .evidence = "Kelmor is not verified on real hardware: not one level of V1\u2013V5 in design \u00a713 has run "
                  "(the user decided to write code first), so the arm is reported as \"unavailable/simulated\"; a "
                  "compiling bridge and passing unit tests are not capability evidence",
  };
}

// Always refused, whatever the camera state.
std::expected<std::string, CameraLinkError> StubSource::probe_arm() {
  return std::unexpected(CameraLinkError::coded(
      "This source has no arm to probe: the stub source touches no hardware, so there is no online evidence",
      kSourceUnavailable));
}

}  // namespace station
