#pragma once
// Where the page extension's folder is, if anywhere. LQ_WEBVIEW_NO_PAGE_EXTENSION
// turns the extension off; LQ_WEBVIEW_EXTENSION_DIR names the one folder to
// use. Otherwise the folder at its installed place beside the executable
// wins over the one the build put it in, so an installed program never loads
// an extension from a build tree that happens to still exist. Absent: byte
// replies travel as base64.

#include <filesystem>
#include <optional>

#include "app/linux_webview/app_paths.h"

namespace webview {

struct ExtensionPlaces {
  std::filesystem::path executable;  // this program's own file
  std::filesystem::path installed;   // relative to the executable's folder
  std::filesystem::path built;       // absolute: where the build left it
};

std::optional<std::filesystem::path> page_extension_dir(const ExtensionPlaces& places,
                                                        const EnvLookup& env = process_env);

}  // namespace webview
