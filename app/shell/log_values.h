#pragma once
// How values appear in webview.log lines: optional values as None or
// Some(…), the web view's enumerations by name.

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// "Some(true)", "Some(false)" or "None" (the settings lack the property).
std::string format_optional_bool(std::optional<bool> value);

// "None" when the variable is unset, otherwise Some("…") with the value as a
// double-quoted string. Escapes: \" and \\; \t, \r, \n and \0 by name; any
// other control character (U+0001..U+001F, U+007F) as \u{hex} in lower case;
// each byte that is not part of valid UTF-8 as \xNN in upper case. Valid
// non-ASCII text stays as it is. A value of 1 gives Some("1").
std::string format_optional_env_value(const char* value);

// The hardware-acceleration policy: 0 "OnDemand", 1 "Always", 2 "Never",
// anything else "__Unknown({n})".
std::string hardware_acceleration_policy_name(int policy);
// The web-process termination reason: 0 "Crashed", 1 "ExceededMemoryLimit",
// 2 "TerminatedByApi", anything else "__Unknown({n})".
std::string termination_reason_name(int reason);

// "window={}; canvas_gpu={}; webgl={}; compositing={}"
std::string webview_window_line(std::string_view window_label, std::optional<bool> canvas_gpu, bool webgl,
                                int acceleration_policy);
// "window={}; reason={}; canvas_gpu={}; skia_cpu={}; force_shm={}"
std::string web_process_terminated_detail(std::string_view window_label, int reason, std::optional<bool> canvas_gpu,
                                          const char* skia_cpu_value, const char* force_shm_value);

}  // namespace shell
