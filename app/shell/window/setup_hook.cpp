#include "app/shell/window/setup_hook.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "app/linux_webview/webview_access.h"
#include "app/live_session/sdk_live_session.h"
#include "app/shell/native_state.h"
#include "app/shell/renderer_log.h"
#include "app/shell/window/setup_station.h"
#include "app/shell/webview_events.h"
#include "app/shell/window/webkit_workarounds.h"
#include "app/station/live_camera/live_session_feed.h"
#include "app/station/live_camera/session_camera_link.h"
#include "base/result.h"

namespace shell {
namespace {

// How long a station picture waits for the live session's next frame set.
constexpr std::chrono::milliseconds kStationFrameTimeout{500};

// The one camera link of the process, over the live session's slot. A
// process without an SDK-backed session gets a slot of its own that never
// holds a session, so the link answers as with no live session running.
std::shared_ptr<CameraLink> station_camera_link(const std::shared_ptr<NativeState>& state) {
  std::shared_ptr<live::LiveSessionSlot> slot = live::live_session_slot(state);
  if (!slot) slot = std::make_shared<live::LiveSessionSlot>();
  return std::make_shared<station::SessionCameraLink>(std::make_shared<station::LiveSessionFeed>(std::move(slot)),
                                                      kStationFrameTimeout);
}

}  // namespace

std::expected<void, std::string> setup_app(webview::AppHandle app, ProcessEnd end_process) {
  const WebKitVersion version = webkit_runtime_version();
  const bool cpu_canvas = cpu_canvas_compatibility(version.major, version.minor, has_explicit_rendering_config());
  std::optional<std::filesystem::path> log_path;
  if (auto dir = app.log_dir()) log_path = *dir / "webview.log";
  append_webview_log(log_path, renderer_start_line(static_cast<long>(::getpid()), version, cpu_canvas));

  for (const std::string& label : app.window_labels()) {
    const WorkaroundData data{app, label, log_path, cpu_canvas};
    TRY(webview::with_webview(app, label, [&](WebKitWebView* view) { apply_webview_workarounds(data, view); }));
  }

  const auto state = app.state().get<NativeState>();
  LQ_INVARIANT(state != nullptr);
  std::shared_ptr<CameraLink> camera = station_camera_link(state);
  // A link registered earlier stays; ours is then dropped.
  (void)app.state().manage<CameraLink>(camera);
  camera = app.state().get<CameraLink>();

  auto runtime = choose_station_source(*state, camera, locate_station_config, open_real_station);
  (void)app.state().manage<StationRuntime>(std::move(runtime));

  if (autorun_requested(std::getenv(kAutorunVariable.data()))) {
    start_autorun([app, end_process = std::move(end_process)] { run_autorun_and_end(app, end_process); });
  }
  return {};
}

}  // namespace shell
