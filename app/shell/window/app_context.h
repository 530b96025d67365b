#pragma once
// The application context: identity, the one window, the page's
// content-security policy, the commands the page may call and where the
// embedded interface lives. Fixed at build time.

#include <string_view>

#include "app/linux_webview/app.h"

namespace shell {

inline constexpr std::string_view kProductName = "Lumiquart Tool";
inline constexpr std::string_view kProductVersion = "0.0.12";
// Names the per-user data and log directories.
inline constexpr std::string_view kAppIdentifier = "com.vorlix.pelvaron";
// Where the build embeds ui/dist.
inline constexpr std::string_view kAssetResourcePrefix = "/com/vorlix/pelvaron/ui";
inline constexpr std::string_view kFrameScheme = "kvzframe";
// The executable's and package's form of the name; the installed theme icon
// and the desktop entry carry it too.
inline constexpr std::string_view kExecutableName = "lumiquart-tool";
// Where the build embeds the window's icons (packaging/icons).
inline constexpr std::string_view kIconResourcePrefix = "/com/vorlix/pelvaron/icons";

webview::AppConfig build_app_context();

}  // namespace shell
