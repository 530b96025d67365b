/*
 * Wires the automation harness to the running application. Each host callback either looks up
 * managed state through a copied handle or forwards to NativeState's parts and the station
 * runners. run_autorun_and_end then runs the harness and passes its exit code to the
 * process-ending callback.
 */
#include "app/shell/window/autorun_host.h"

#include <cstdio>

#include "app/autorun/autorun.h"
#include "app/shell/native_state.h"
#include "app/station/ipc/entry.h"
#include "app/station/source/runtime.h"

namespace shell {

autorun::AutorunHost application_autorun_host(webview::AppHandle app) {
  autorun::AutorunHost host;
  // Each callback copies the handle and looks the state up when it is called. That way it sees
  // whatever setup registered before the harness started.
  host.station_runtime = [app] { return app.state().get<station::StationRuntime>(); };
  host.native_state = [app] { return app.state().get<NativeState>(); };
  host.enumerate_devices = [](NativeState& state) { return state.devices->inventory(state, true); };
  host.open_live_session = [](NativeState& state, const StartLiveSessionRequest& request) {
    return state.live_session->start_live_session(state, request);
  };
  host.snapshot = [](station::StationSource& source) { return station::run_station_snapshot_now(source); };
  host.command = [](station::StationSource& source, std::string_view name, const base::json::Value& args) {
    return station::run_station_command_now(source, name, args);
  };
  host.print = [](std::string_view line) {
    // One write per line, so lines of other threads never cut into it; a
    // script reading the pipe sees each line as it happens.
    std::string text(line);
    // The newline is appended before the single fwrite, so it travels in the same write as the
    // text.
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  return host;
}

void run_autorun_and_end(webview::AppHandle app, const ProcessEnd& end_process) {
  // The handle is moved into the host. The harness's return value becomes the process exit code,
  // and end_process is not expected to return.
  const int code = autorun::autorun_main(application_autorun_host(std::move(app)));
  end_process(code);
}

}  // namespace shell
