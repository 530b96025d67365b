/*
 * Locates the station configuration and derives the station output directory. station_config_path
 * takes the environment variable when it is set and checks only that it names a regular file.
 * Otherwise it walks from the working directory upward through parent_of. The first
 * scripts/config.kelmor.toml found must pass untrusted_reason for both its directory and the file
 * itself. Every failure carries kStationConfigCode, and the chosen path is printed to standard
 * error by announce.
 */
#include "app/station/config/config_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "app/station/config/station_config_error.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace station {
namespace fs = std::filesystem;
namespace {

ConfigLocateError locate_error(std::string message) {
  return ConfigLocateError{std::move(message), std::string(kStationConfigCode)};
}

// stat follows symbolic links, so a link to a regular file passes.
bool is_regular_file_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Why a found file (or its directory) may not be trusted, or nothing.
std::optional<std::string> untrusted_reason(const fs::path& path, std::string_view what,
                                           const AccountDatabase& accounts) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return fmt::format("cannot inspect {} {}: {}", what, path_text(path), base::os_error_text(errno));
  }
  const uid_t me = ::geteuid();
  // The owner must be the effective user or root; any other uid is refused.
  if (st.st_uid != me && st.st_uid != 0) {
    return fmt::format("{} {} is owned by uid {}, which is neither you (uid {}) nor root", what, path_text(path),
                       st.st_uid, me);
  }
  // Group write is what umask 002 gives every file on desktops with a
  // private group per user; only a group someone else is in could change it.
  const bool group_may_change = (st.st_mode & S_IWGRP) != 0 && !is_private_group_of(st.st_gid, st.st_uid, accounts);
  if ((st.st_mode & S_IWOTH) != 0 || group_may_change) {
    // Only the permission bits are printed, in octal, for example 664.
    return fmt::format("{} {} is writable by group or others (mode {:o})", what, path_text(path), st.st_mode & 07777);
  }
  return std::nullopt;
}

// Path::parent as the configuration's layout rules count it: a bare name's
// parent is the empty path, and neither the empty path nor the root has one.
std::optional<fs::path> parent_of(const fs::path& path) {
  // For /a/b the parent is /a. For cfg.toml it is the empty path, which itself has no parent. The
  // root / has none. Because the working directory is absolute, the upward search ends after
  // checking /.
  if (path.empty() || path == path.root_path() || !path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

void announce(const fs::path& path, std::string_view how) {
  std::fprintf(stderr, "[station] station configuration: %s (%.*s)\n", path_text(path).c_str(),
               static_cast<int>(how.size()), how.data());
}

}  // namespace

std::string path_text(const fs::path& path) { return base::sanitize_utf8(path.native()); }

std::expected<fs::path, ConfigLocateError> station_config_path(const AccountDatabase& accounts) {
  const std::string env_name(kStationConfigEnv);
  // A set variable wins even when a file exists upward, and its file gets no owner or mode check.
  if (const char* value = std::getenv(env_name.c_str())) {
    fs::path path(value);
    if (!is_regular_file_following_links(path)) {
      return std::unexpected(locate_error(fmt::format(
          "the station configuration pointed to by {} does not exist: {} (point it at scripts/config.kelmor.toml, "
          "or unset this environment variable)",
          env_name, path_text(path))));
    }
    announce(path, fmt::format("from {}", env_name));
    return path;
  }

  std::error_code ec;
  const fs::path start = fs::current_path(ec);
  if (ec) {
    return std::unexpected(locate_error(
        fmt::format("cannot read the current directory, so the station configuration cannot be located ({}): please "
                    "set {}",
                    base::os_error_text(ec.value()), env_name)));
  }
  for (std::optional<fs::path> dir = start; dir; dir = parent_of(*dir)) {
    const fs::path scripts = *dir / "scripts";
    const fs::path candidate = scripts / "config.kelmor.toml";
    // A candidate that is missing or not a regular file sends the search one level up, but a found
    // candidate that fails a check stops the search with an error.
    if (!is_regular_file_following_links(candidate)) continue;
    // The scripts directory is checked before the file, so a bad directory is the one reported.
    for (const auto& [path, what] : {std::pair{scripts, "the directory"}, std::pair{candidate, "the file"}}) {
      if (auto reason = untrusted_reason(path, what, accounts)) {
        return std::unexpected(locate_error(fmt::format(
            "refusing the station configuration {} found by searching upward from {}: {}; a file that others can "
            "place or change would drive the arm. Fix its owner and permissions, or set {} to a file you trust",
            path_text(candidate), path_text(start), *reason, env_name)));
      }
    }
    announce(candidate, fmt::format("found by searching upward from {}", path_text(start)));
    return candidate;
  }
  return std::unexpected(locate_error(
      fmt::format("station configuration scripts/config.kelmor.toml not found: please set {} to point at it", env_name)));
}

fs::path station_output_root(const std::optional<fs::path>& config_path) {
  if (config_path) {
    if (auto parent = parent_of(*config_path)) {
      if (auto grandparent = parent_of(*parent)) return *grandparent / "out" / "station";
    }
  }
  std::error_code ec;
  fs::path temporary = fs::temp_directory_path(ec);
  // If no temporary directory can be determined, /tmp is used.
  if (ec) temporary = "/tmp";
  return temporary / "kvz-station" / "out";
}

}  // namespace station
