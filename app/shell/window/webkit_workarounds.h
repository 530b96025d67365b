#pragma once
// WebKitGTK 2.50 draws 2D canvases badly with acceleration on: unless the
// user configured WebKit's rendering, canvas acceleration goes off. The
// per-view workaround applies that, writes the view's rendering facts to
// webview.log, and records every crash of the web content process.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/linux_webview/app.h"
#include "app/shell/webview_events.h"

namespace shell {

struct WorkaroundData {
  webview::AppHandle app;
  std::string label;
  std::optional<std::filesystem::path> log_path;
  bool cpu_canvas = false;
};

WebKitVersion webkit_runtime_version();

// Writes the start-up line to standard error.
void log_webkit_version();

// Some(value) of "enable-2d-canvas-acceleration", none when the settings
// lack the property.
std::optional<bool> canvas_acceleration_enabled(WebKitSettings* settings);

// Main thread only.
void apply_webview_workarounds(const WorkaroundData& data, WebKitWebView* view);

}  // namespace shell
