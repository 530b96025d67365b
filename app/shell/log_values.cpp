/*
 * Renders web-view settings and events as log-line text. Optional values become None or Some(…),
 * and integer enumerations become names, with a __Unknown(n) fallback so that an unexpected value
 * still shows its number. The two line builders put these helpers together into fixed key=value
 * layouts separated by "; ".
 */
#include "app/shell/log_values.h"

#include <fmt/format.h>

#include <cstring>

#include "base/utf8.h"

namespace shell {
namespace {

// Keeps the raw number visible: 7 becomes "__Unknown(7)".
std::string unknown_name(int value) { return fmt::format("__Unknown({})", value); }

}  // namespace

std::string format_optional_bool(std::optional<bool> value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

std::string format_optional_env_value(const char* value) {
  // This check must come first, because std::strlen on a null pointer is undefined. A non-null
  // value must be NUL-terminated; its bytes are then escaped and quoted by base::debug_quoted.
  if (value == nullptr) return "None";
  return "Some(" + base::debug_quoted(std::string_view(value, std::strlen(value))) + ")";
}

std::string hardware_acceleration_policy_name(int policy) {
  switch (policy) {
    case 0: return "OnDemand";
    case 1: return "Always";
    case 2: return "Never";
    default: return unknown_name(policy);
  }
}

std::string termination_reason_name(int reason) {
  switch (reason) {
    case 0: return "Crashed";
    case 1: return "ExceededMemoryLimit";
    case 2: return "TerminatedByApi";
    default: return unknown_name(reason);
  }
}

std::string webview_window_line(std::string_view window_label, std::optional<bool> canvas_gpu, bool webgl,
                                int acceleration_policy) {
  // webgl is a plain bool, so it prints bare. For example ("main", nullopt, true, 1) gives
  // "window=main; canvas_gpu=None; webgl=true; compositing=Always".
  return fmt::format("window={}; canvas_gpu={}; webgl={}; compositing={}", window_label,
                     format_optional_bool(canvas_gpu), webgl ? "true" : "false",
                     hardware_acceleration_policy_name(acceleration_policy));
}

std::string web_process_terminated_detail(std::string_view window_label, int reason, std::optional<bool> canvas_gpu,
                                          const char* skia_cpu_value, const char* force_shm_value) {
  return fmt::format("window={}; reason={}; canvas_gpu={}; skia_cpu={}; force_shm={}", window_label,
                     termination_reason_name(reason), format_optional_bool(canvas_gpu),
                     format_optional_env_value(skia_cpu_value), format_optional_env_value(force_shm_value));
}

}  // namespace shell
