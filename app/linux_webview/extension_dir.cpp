/*
 * Gathers the candidate places: the executable path read from /proc/self/exe (empty when
 * unreadable) and the two build-configured extension folders.
 */
#include "app/linux_webview/extension_dir.h"

#include <system_error>

namespace webview {

ExtensionPlaces extension_places() {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return {.executable = ec ? std::filesystem::path() : executable,
          .installed = LQ_WEBVIEW_INSTALLED_EXTENSION_DIR,
          .built = LQ_WEBVIEW_EXTENSION_DIR};
}

}  // namespace webview
