/*
 * Applies per-view WebKit settings and wires a crash recorder. apply_webview_workarounds can turn
 * 2D canvas acceleration off, logs the resulting canvas, WebGL and acceleration-policy facts, and
 * connects a handler for the web process terminating. That handler reads the canvas fact again at
 * crash time and reports it with the shell's NativeState through record_web_process_terminated.
 * canvas_acceleration_enabled serves both paths and answers none when the settings class lacks the
 * property.
 */
#include "app/shell/window/webkit_workarounds.h"

#include <cstdio>

#include "app/shell/log_values.h"
#include "app/shell/native_state.h"
#include "app/shell/renderer_log.h"

namespace shell {
namespace {

constexpr const char* kCanvasProperty = "enable-2d-canvas-acceleration";

// Looks the property up on the class, so builds without it are skipped rather than set.
bool has_canvas_property(WebKitSettings* settings) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(settings), kCanvasProperty) != nullptr;
}

// What the termination handler keeps for as long as the web view lives.
struct TerminationData {
  webview::AppHandle app;
  std::string label;
  std::optional<std::filesystem::path> log_path;
};

// user_data is the TerminationData attached at connect time and owned by the connection; state is
// null when the registry holds no NativeState, and that null is passed on as is.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer user_data) {
  const auto* data = static_cast<const TerminationData*>(user_data);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  const std::optional<bool> canvas = settings ? canvas_acceleration_enabled(settings) : std::nullopt;
  const auto state = data->app.state().get<NativeState>();
  record_web_process_terminated(data->log_path, data->label, static_cast<int>(reason), canvas, state.get());
}

}  // namespace

WebKitVersion webkit_runtime_version() {
  return WebKitVersion{webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()};
}

void log_webkit_version() {
  std::fprintf(stderr, "%s\n", webkit_version_line(webkit_runtime_version(), has_explicit_rendering_config()).c_str());
  std::fflush(stderr);
}

// Any nonzero gboolean counts as enabled.
std::optional<bool> canvas_acceleration_enabled(WebKitSettings* settings) {
  if (!has_canvas_property(settings)) return std::nullopt;
  gboolean enabled = FALSE;
  g_object_get(settings, kCanvasProperty, &enabled, nullptr);
  return enabled != FALSE;
}

void apply_webview_workarounds(const WorkaroundData& data, WebKitWebView* view) {
  // Holds a reference on the view across the calls below, released by the unref at the end.
  g_object_ref(view);
  if (WebKitSettings* settings = webkit_web_view_get_settings(view)) {
    g_object_ref(settings);
    // Clears the property only when cpu_canvas asks; the read after it logs whatever value is
    // actually in effect.
    if (data.cpu_canvas && has_canvas_property(settings)) g_object_set(settings, kCanvasProperty, FALSE, nullptr);
    const std::optional<bool> canvas = canvas_acceleration_enabled(settings);
    const bool webgl = webkit_settings_get_enable_webgl(settings) != FALSE;
    const int policy = static_cast<int>(webkit_settings_get_hardware_acceleration_policy(settings));
    append_webview_log(data.log_path, webview_window_line(data.label, canvas, webgl, policy));
    g_object_unref(settings);
  }
  // A heap copy of the fields that the destroy notify deletes when the handler is disconnected, so
  // the handler's pointer stays valid for as long as the connection lives.
  g_signal_connect_data(
      view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
      new TerminationData{data.app, data.label, data.log_path},
      [](gpointer p, GClosure*) { delete static_cast<TerminationData*>(p); }, GConnectFlags(0));
  g_object_unref(view);
}

}  // namespace shell
