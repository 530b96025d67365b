#pragma once
// The shell's lines about the web view, without the web view: the start-up
// version line, webview.log's start line, and the record of a crashed web
// content process. The window layer reads WebKit's values and calls these.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/native_state.h"
#include "app/shell/renderer_log.h"

namespace shell {

struct WebKitVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned micro = 0;
};

// "[webview] WebKitGTK {}.{}.{}; CPU canvas compatibility={}; explicit rendering configuration={}"
std::string webkit_version_line(WebKitVersion version, bool explicit_rendering_config);

// "START pid={}; WebKitGTK={}.{}.{}; cpu_canvas={}"
std::string renderer_start_line(long pid, WebKitVersion version, bool cpu_canvas);

// Appends "WEBVIEW_PROCESS_TERMINATED {detail}" to the renderer log and
// pushes the error entry "errors.webviewTerminated" (subsystem "webview")
// into the diagnostics log. The two environment values are read now, at the
// time of the crash.
void record_web_process_terminated(const std::optional<std::filesystem::path>& log_path,
                                   std::string_view window_label, int reason, std::optional<bool> canvas_gpu,
                                   NativeState* state, const RendererLogSink& sink = {});

}  // namespace shell
