/*
 * Finds the default save folder from GLib's configured download directory, falling back to
 * home/Downloads. It then makes sure the folder exists and is a directory, and turns each failure
 * into a text.
 */
#include "app/capture/downloads_dir.h"

#include <glib.h>

#include <fmt/format.h>
#include <system_error>

#include "base/os_error.h"

namespace capture {
namespace {

std::expected<std::filesystem::path, std::string> locate_downloads() {
  // An empty configured value counts as unset.
  if (const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      configured != nullptr && *configured != '\0') {
    return std::filesystem::path(configured);
  }
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') {
    return std::unexpected(fmt::format("cannot locate Downloads: {}", "the home directory is unknown"));
  }
  return std::filesystem::path(home) / "Downloads";
}

}  // namespace

std::expected<std::filesystem::path, std::string> default_downloads_dir() {
  auto folder = locate_downloads();
  if (!folder) return folder;
  std::error_code ec;
  // Missing parents are made too, with 0777 less the umask; an existing
  // folder is fine.
  std::filesystem::create_directories(*folder, ec);
  // Turns a path that exists but is not a directory into an error.
  if (!ec && !std::filesystem::is_directory(*folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", folder->string(), base::os_error_text(ec.value())));
  return folder;
}

}  // namespace capture
