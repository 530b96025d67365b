#pragma once
// setup_app: runs once on the main thread once the window and its web view
// exist. It writes webview.log's start line, applies the WebKit workarounds
// to every web view, registers the station camera source and the station
// runtime (real station or stub), and starts the automation harness when
// VORLIX_PELVARON_AUTORUN asks for it.

#include <expected>
#include <string>

#include "app/linux_webview/app.h"

namespace shell {

std::expected<void, std::string> setup_app(webview::AppHandle app);

// The body of "station-autorun"; it ends the process itself when it has a
// harness to run.
void autorun_main(webview::AppHandle app);

}  // namespace shell
