/*
 * Picks the page extension's folder from the environment and the candidate places, tried in a
 * fixed order, returning nothing when no candidate is an existing folder.
 */
#include "app/linux_webview/extension_lookup.h"

namespace webview {
namespace {

bool is_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  return !dir.empty() && std::filesystem::is_directory(dir, ec);
}

}  // namespace

std::optional<std::filesystem::path> page_extension_dir(const ExtensionPlaces& places, const EnvLookup& env) {
  if (env("LQ_WEBVIEW_NO_PAGE_EXTENSION")) return std::nullopt;
  if (auto chosen = env("LQ_WEBVIEW_EXTENSION_DIR")) {
    // A named folder that is not a directory disables the extension rather than falling back to
    // the other places.
    if (is_folder(*chosen)) return std::filesystem::path(*chosen);
    return std::nullopt;
  }
  if (!places.executable.empty() && !places.installed.empty()) {
    // Joined to the executable's folder and normalized: /opt/app/bin/prog with ../lib/ext gives
    // /opt/app/lib/ext.
    auto installed = (places.executable.parent_path() / places.installed).lexically_normal();
    if (is_folder(installed)) return installed;
  }
  if (is_folder(places.built)) return places.built;
  return std::nullopt;
}

}  // namespace webview
