#pragma once
// The automation harness in the application: its host built from the
// application handle, and the thread body that ends the process with the
// harness's exit code.

#include <functional>

#include "app/autorun/host.h"
#include "app/linux_webview/app.h"

namespace shell {

// Ends the process with a code after the release at exit; never returns.
using ProcessEnd = std::function<void(int code)>;

// The managed state through the handle, a fresh enumeration and the live
// session through NativeState's parts, the station bodies run on the calling
// thread, lines to standard output flushed one by one.
autorun::AutorunHost application_autorun_host(webview::AppHandle app);

// The body of "station-autorun": runs the harness, then ends the process.
void run_autorun_and_end(webview::AppHandle app, const ProcessEnd& end_process);

}  // namespace shell
