#pragma once
// The application: one GTK window with one web view showing the embedded
// page, named commands the page may call, custom URI schemes, a state
// registry and a setup hook. Nothing here needs GTK headers; code that
// needs the platform web view includes webview_access.h.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/linux_webview/command.h"
#include "app/linux_webview/file_dialog.h"
#include "app/linux_webview/scheme.h"
#include "app/linux_webview/state_registry.h"

namespace webview {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";  // path in the asset root
  int width = 1440;
  int height = 900;
  int min_width = 720;
  int min_height = 600;
  bool decorated = false;  // the page draws its own title bar
  bool centered = true;
  // The window's icon: the desktop icon theme's icon of this name when the
  // theme has it (an installed program), else the images embedded at these
  // GResource paths (a program run from its build folder).
  std::string icon_name;
  std::vector<std::string> icon_resources;
};

struct AppConfig {
  // Reverse-domain identifier; names the data and log directories.
  std::string identifier;
  // The page's origin is "{asset_scheme}://localhost".
  std::string asset_scheme = "lq";
  // GResource path under which the page's files are embedded
  // (see lq_embed_directory in EmbedDirectory.cmake).
  std::string asset_resource_prefix;
  // Sent with every HTML answer of the asset scheme.
  std::string content_security_policy;
  // The commands the page may call; unset: every registered command.
  std::optional<std::set<std::string>> allowed_commands;
  WindowConfig window;
  // Answers the page's open and save dialogs and its file inputs' choosers;
  // unset: GTK's native file choosers.
  FileDialogAnswerer file_dialogs;
  // Test programs only: scripts injected after the bridge, at document end,
  // into the top frame of our own origin, and the page's console messages
  // written to standard output.
  std::vector<std::string> extra_user_scripts;
  bool console_to_stdout = false;
};

namespace detail {
struct AppCore;
}

// A cheap, copyable reference to the running application.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  StateRegistry& state() const;
  const std::shared_ptr<StateRegistry>& state_ptr() const;
  const AppConfig& config() const;
  // "{asset_scheme}://localhost"
  std::string origin() const;
  std::optional<std::filesystem::path> data_dir() const;
  std::optional<std::filesystem::path> log_dir() const;
  // Main thread only: the labels of the open web-view windows.
  std::vector<std::string> window_labels() const;

  detail::AppCore& core() const { return *core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

// Runs once on the main thread after the window and its web view exist and
// before the event loop handles anything; an error aborts start-up.
using SetupHook = std::move_only_function<std::expected<void, std::string>(AppHandle app)>;

class App {
 public:
  explicit App(AppConfig config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() const { return AppHandle(core_); }
  StateRegistry& state() { return handle().state(); }

  // Before run(). A name registered twice aborts.
  void command(std::string name, CommandHandler handler);
  // Before run(). The handler is called on the main thread for every request
  // of `scheme` from any web view of the application.
  void scheme(std::string scheme, SchemeHandler handler, SchemeOptions options = {});
  void on_setup(SetupHook hook);

  // Opens the window and runs the event loop until the window is closed.
  // Fails before the loop when there is no display or start-up fails.
  std::expected<int, std::string> run();

 private:
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace webview
