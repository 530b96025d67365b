#pragma once
// The platform web view behind a window, for code that must talk to
// WebKitGTK itself (settings, signals). Main thread only.

#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/linux_webview/app.h"

namespace webview {

// Runs `f` at once with the web view of the window `label`; fails when
// there is no such window or when called off the main thread.
std::expected<void, std::string> with_webview(const AppHandle& app, std::string_view label,
                                              const std::function<void(WebKitWebView*)>& f);

}  // namespace webview
