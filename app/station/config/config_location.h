#pragma once
// Where the station configuration is and where station output goes.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/station/config/private_group.h"

namespace station {

inline constexpr std::string_view kStationConfigEnv = "VORLIX_STATION_CONFIG";

// A failure to locate the file: a complete sentence and its reply code.
struct ConfigLocateError {
  std::string message;
  std::string code;
};

// VORLIX_STATION_CONFIG when set (it must name a regular file), else the
// first scripts/config.kelmor.toml found from the working directory upward.
// A file found by the search, or its scripts directory, that someone other
// than this user or root owns, that others may write, or that its group may
// write while that group is not the owner's private group (`accounts` says),
// is refused: a file planted in a shared parent directory would otherwise
// drive the arm. The chosen path is announced on standard error.
std::expected<std::filesystem::path, ConfigLocateError> station_config_path(
    const AccountDatabase& accounts = system_accounts());

// The grandparent of the configuration joined with out/station, else
// {temporary directory}/kvz-station/out. Creates nothing.
std::filesystem::path station_output_root(const std::optional<std::filesystem::path>& config_path);

// The path as text for messages and derived names; bytes that are not UTF-8
// become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace station
