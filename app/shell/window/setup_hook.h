#pragma once
// setup_app: runs once on the main thread once the window and its web view
// exist. It writes webview.log's start line, applies the WebKit workarounds
// to every web view, registers the station camera source and the station
// runtime (real station or stub), and starts the automation harness when
// VORLIX_PELVARON_AUTORUN asks for it.

#include <expected>
#include <string>

#include "app/linux_webview/app.h"
#include "app/shell/window/autorun_host.h"

namespace shell {

// `end_process` ends the process once the automation harness is done.
std::expected<void, std::string> setup_app(webview::AppHandle app, ProcessEnd end_process);

}  // namespace shell
