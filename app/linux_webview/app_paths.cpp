/*
 * Works out the per-application directories from an injectable environment lookup, so tests can
 * pass their own variables. The identifier must be one path segment. For example,
 * XDG_DATA_HOME="/d" and "com.x" give /d/com.x. A relative XDG_DATA_HOME with HOME="/home/u" gives
 * /home/u/.local/share/com.x.
 */
#include "app/linux_webview/app_paths.h"

#include <cstdlib>

namespace webview {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier, const EnvLookup& env) {
  // An empty identifier, one containing '/', "." or ".." is refused, so the result never climbs
  // above or sits at the base directory.
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..") {
    return std::nullopt;
  }
  // A relative value is ignored, as the base-directory rules ask.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return std::filesystem::path(*xdg) / identifier;
  }
  if (auto home = env("HOME"); home && !home->empty() && (*home)[0] == '/') {
    return std::filesystem::path(*home) / ".local" / "share" / identifier;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> app_log_dir(std::string_view identifier, const EnvLookup& env) {
  // No data directory means no log directory.
  auto data = app_data_dir(identifier, env);
  if (!data) return std::nullopt;
  return *data / "logs";
}

}  // namespace webview
