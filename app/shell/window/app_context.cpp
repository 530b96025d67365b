/*
 * Fills the fixed webview::AppConfig from the shell's constants and the dispatcher's command list,
 * including the one undecorated, centred window and its icon resources.
 */
#include "app/shell/window/app_context.h"

#include "app/linux_webview/content_policy.h"
#include "app/shell/dispatcher.h"

namespace shell {

webview::AppConfig build_app_context() {
  webview::AppConfig config;
  config.identifier = std::string(kAppIdentifier);
  config.asset_resource_prefix = std::string(kAssetResourcePrefix);
  // The frame scheme is the only extra scheme handed to the policy builder.
  config.content_security_policy = webview::content_security_policy({std::string(kFrameScheme)});
  std::set<std::string> allowed;
  // The allow-list holds every dispatcher command name; the set collapses any duplicates.
  for (std::string_view name : command_names()) allowed.emplace(name);
  config.allowed_commands = std::move(allowed);
  config.window = webview::WindowConfig{
      .label = "main",
      .title = std::string(kProductName),
      .page = "index.html",
      .width = 1440,
      .height = 900,
      .min_width = 720,
      .min_height = 600,
      .decorated = false,
      .centered = true,
      .icon_name = std::string(kExecutableName),
      .icon_resources = {},
  };
  // Each name is joined to kIconResourcePrefix with a slash, for example prefix + "/32x32.png".
  for (std::string_view image : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
    config.window.icon_resources.push_back(std::string(kIconResourcePrefix) + "/" + std::string(image));
  }
  return config;
}

}  // namespace shell
