#pragma once
// Inside the application: what App, its windows and its schemes share.
// Main thread only unless a member says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/linux_webview/app.h"
#include "app/linux_webview/page_link.h"

namespace webview::detail {

struct WebWindow {
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK until destroyed
  WebKitWebView* view = nullptr;
  std::shared_ptr<QueuedPageLink> page;
  FileDialogAnswerer file_dialogs;  // the application's; unset: GTK's native choosers
};

struct SchemeRegistration {
  std::string scheme;
  SchemeHandler handler;
  SchemeOptions options;
};

struct AppCore {
  AppConfig config;
  std::shared_ptr<StateRegistry> state = std::make_shared<StateRegistry>();
  CommandTable commands;
  std::vector<SchemeRegistration> schemes;
  SetupHook setup;
  const std::string key;  // the bridge's per-process key
  std::string origin;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> log_dir;
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<WebWindow>> windows;

  explicit AppCore(AppConfig c);
};

// web_window.cpp
std::expected<void, std::string> open_window(const std::shared_ptr<AppCore>& core);
// window_icon.cpp
// Gives the window its icon (WindowConfig::icon_name, icon_resources); a
// window without one keeps the desktop's generic icon.
void set_window_icon(GtkWindow* window, const WindowConfig& config);
// uri_scheme.cpp
void register_scheme(const std::shared_ptr<AppCore>& core, SchemeRegistration registration);
// Finishes a scheme request on the main thread; takes ownership of `body`.
void finish_scheme_request(WebKitURISchemeRequest* request, int status, const Headers& headers, GBytes* body);
// asset_scheme.cpp
void register_asset_scheme(const std::shared_ptr<AppCore>& core);
// bridge_script.cpp
std::string bridge_script(const std::string& key);
// dialogs.cpp
void open_file_dialog(WebWindow& window, bool save, CommandCall call);
// "run-file-chooser" of a view; `window` is its WebWindow.
gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer window);
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer window);

}  // namespace webview::detail
