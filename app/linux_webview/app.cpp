/*
 * Builds the application's shared core and starts it. Commands, schemes and the setup hook are
 * only recorded in the core until run(); AppHandle reads the same core through a shared pointer.
 * run() brings everything up in a fixed order: GTK, the main-thread mark, the web context and its
 * data storage, the asset scheme and then the other schemes, the window, and the setup hook once.
 * It then enters the GTK loop and returns 0 when the loop ends.
 */
#include "app/linux_webview/app.h"

#include <fmt/format.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "app/linux_webview/app_core.h"
#include "app/linux_webview/app_paths.h"
#include "app/linux_webview/extension_dir.h"
#include "app/linux_webview/main_thread.h"
#include "app/linux_webview/page_message.h"
#include "app/linux_webview/webview_access.h"

namespace webview {
namespace detail {

// The initialisers read `config` (the member), not `c`, which has already been moved from. This is
// only correct because `config` is declared before `origin`, `data_dir` and `log_dir` in AppCore,
// so reordering those fields would break it. The directories are absent when the identifier or the
// environment gives none.
AppCore::AppCore(AppConfig c)
    : config(std::move(c)),
      key(random_key()),
      origin(config.asset_scheme + "://localhost"),
      data_dir(app_data_dir(config.identifier)),
      log_dir(app_log_dir(config.identifier)) {}

}  // namespace detail

StateRegistry& AppHandle::state() const { return *core_->state; }
const std::shared_ptr<StateRegistry>& AppHandle::state_ptr() const { return core_->state; }
const AppConfig& AppHandle::config() const { return core_->config; }
std::string AppHandle::origin() const { return core_->origin; }
std::optional<std::filesystem::path> AppHandle::data_dir() const { return core_->data_dir; }
std::optional<std::filesystem::path> AppHandle::log_dir() const { return core_->log_dir; }

// Reads the window list without a lock, so it belongs to the main thread, like the rest of
// AppCore.
std::vector<std::string> AppHandle::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& w : core_->windows) labels.push_back(w->label);
  return labels;
}

std::expected<void, std::string> with_webview(const AppHandle& app, std::string_view label,
                                              const std::function<void(WebKitWebView*)>& f) {
  // The window list and the views are main-thread state, so this check comes before the scan. A
  // label with no window, or a window whose view is null, gives the "no web view" error.
  if (!on_main_thread()) return std::unexpected(std::string("the web view is reachable from the main thread only"));
  for (const auto& w : app.core().windows) {
    if (w->label == label && w->view != nullptr) {
      f(w->view);
      return {};
    }
  }
  return std::unexpected(fmt::format("no web view window labelled `{}`", label));
}

App::App(AppConfig config) : core_(std::make_shared<detail::AppCore>(std::move(config))) {
  // When a command list is configured, the table is restricted to it when the application is
  // built, before any App::command call.
  if (core_->config.allowed_commands) core_->commands.allow_only(*core_->config.allowed_commands);
}

App::~App() = default;

void App::command(std::string name, CommandHandler handler) { core_->commands.add(std::move(name), std::move(handler)); }

void App::scheme(std::string scheme, SchemeHandler handler, SchemeOptions options) {
  core_->schemes.push_back({std::move(scheme), std::move(handler), options});
}

void App::on_setup(SetupHook hook) { core_->setup = std::move(hook); }

std::expected<int, std::string> App::run() {
  // Without a display this fails before any state is touched.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  // GTK takes the desktop's locale; numbers we print or parse stay in the C
  // form (a decimal comma breaks the files other tools read back).
  std::setlocale(LC_NUMERIC, "C");
  // Marked after GTK starts; on_main_thread checks such as with_webview pass only on this thread
  // from here on.
  mark_main_thread();

  // Local storage, caches and the like live under the application's data
  // directory; without one the session keeps nothing on disk.
  WebKitWebsiteDataManager* data = nullptr;
  if (core_->data_dir) {
    const std::string base = (*core_->data_dir / "webview").string();
    const std::string cache = (*core_->data_dir / "webview-cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  core_->context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds the manager from here on, so the creation reference is dropped.
  g_object_unref(data);
  // Byte replies travel as shared memory when the page extension is found;
  // otherwise as base64.
  if (auto extension_dir = page_extension_dir(extension_places())) {
    webkit_web_context_set_web_extensions_directory(core_->context, extension_dir->c_str());
    // The page extension receives the page's origin as its initialisation data.
    webkit_web_context_set_web_extensions_initialization_user_data(core_->context,
                                                                   g_variant_new_string(core_->origin.c_str()));
  }
  webkit_web_context_set_cache_model(core_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // The asset scheme goes first, then the recorded schemes. The entries are moved into their
  // registrations and the list is cleared, since only moved-from shells would remain.
  detail::register_asset_scheme(core_);
  for (auto& entry : core_->schemes) detail::register_scheme(core_, std::move(entry));
  core_->schemes.clear();

  // Schemes are registered before the window opens, so its view's context already knows them.
  if (auto opened = detail::open_window(core_); !opened) return std::unexpected(opened.error());

  if (core_->setup) {
    // Moved out so the hook runs at most once. A failure is printed and aborts the process rather
    // than returning an error.
    auto setup = std::move(core_->setup);
    if (auto done = setup(handle()); !done) {
      std::fprintf(stderr, "[webview] setup failed: %s\n", done.error().c_str());
      std::fflush(stderr);
      std::abort();
    }
  }
  gtk_main();
  return 0;
}

}  // namespace webview
