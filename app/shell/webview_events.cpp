/*
 * Formats the start-up version line and webview.log's start line. Also records a web content
 * process termination twice: as a line in the renderer log and, when a state is given, as an error
 * entry in its diagnostics log.
 */
#include "app/shell/webview_events.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app/shell/diagnostics_log.h"
#include "app/shell/log_values.h"

namespace shell {

std::string webkit_version_line(WebKitVersion version, bool explicit_rendering_config) {
  // The flag depends only on major, minor and the explicit configuration; micro appears in the
  // text alone.
  const bool cpu_canvas = cpu_canvas_compatibility(version.major, version.minor, explicit_rendering_config);
  return fmt::format("[webview] WebKitGTK {}.{}.{}; CPU canvas compatibility={}; explicit rendering configuration={}",
                     version.major, version.minor, version.micro, cpu_canvas, explicit_rendering_config);
}

std::string renderer_start_line(long pid, WebKitVersion version, bool cpu_canvas) {
  return fmt::format("START pid={}; WebKitGTK={}.{}.{}; cpu_canvas={}", pid, version.major, version.minor,
                     version.micro, cpu_canvas);
}

void record_web_process_terminated(const std::optional<std::filesystem::path>& log_path,
                                   std::string_view window_label, int reason, std::optional<bool> canvas_gpu,
                                   NativeState* state, const RendererLogSink& sink) {
  // getenv runs at each call, so the detail reflects the environment at crash time. An unset
  // variable reaches the formatter as a null pointer.
  std::string detail = web_process_terminated_detail(window_label, reason, canvas_gpu,
                                                     std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"),
                                                     std::getenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM"));
  // The log line is written before the state check, so a call without a NativeState still leaves
  // it.
  append_webview_log(log_path, "WEBVIEW_PROCESS_TERMINATED " + detail, sink);
  // With no state there is no diagnostics log to push into.
  if (state == nullptr) return;
  // The detail is moved here because the log line no longer needs it.
  push_diagnostic(state->diagnostics, diagnostic_entry(DiagnosticSeverity::error, "webview",
                                                       "WEBVIEW_PROCESS_TERMINATED", "errors.webviewTerminated",
                                                       std::move(detail)));
}

}  // namespace shell
