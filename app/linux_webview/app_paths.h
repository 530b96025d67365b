#pragma once
// The per-application data and log directories: the user's local data
// directory (XDG_DATA_HOME, else ".local/share" under HOME), then the
// application identifier, and "logs" below that for the logs. Absent when
// neither variable gives an absolute path.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace webview {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier, const EnvLookup& env = process_env);
std::optional<std::filesystem::path> app_log_dir(std::string_view identifier, const EnvLookup& env = process_env);

}  // namespace webview
