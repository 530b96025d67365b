#include "app/shell/log_values.h"

#include <fmt/format.h>

#include <cstring>

#include "base/utf8.h"

namespace shell {
namespace {

// Length of the valid UTF-8 sequence that starts at `text[i]`, or
// 0 when the byte there does not start one.
std::size_t valid_sequence_length(std::string_view text, std::size_t i) {
  for (std::size_t length = 1; length <= 4 && i + length <= text.size(); ++length) {
    if (base::is_valid_utf8(text.substr(i, length))) return length;
  }
  return 0;
}

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = valid_sequence_length(text, i);
      if (length == 0) {
        out += fmt::format("\\x{:02X}", byte);
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) out += fmt::format("\\u{{{:x}}}", byte);
        else out += static_cast<char>(byte);
    }
    ++i;
  }
}

std::string unknown_name(int value) { return fmt::format("__Unknown({})", value); }

}  // namespace

std::string format_optional_bool(std::optional<bool> value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

std::string format_optional_env_value(const char* value) {
  if (value == nullptr) return "None";
  std::string out = "Some(\"";
  append_escaped(out, std::string_view(value, std::strlen(value)));
  out += "\")";
  return out;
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
