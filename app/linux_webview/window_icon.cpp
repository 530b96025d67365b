#include <cstdio>

#include "app/linux_webview/app_core.h"

namespace webview::detail {

void set_window_icon(GtkWindow* window, const WindowConfig& config) {
  // The theme's icon follows the desktop's own sizes and look; it is there
  // only once the program is installed with its icons.
  if (!config.icon_name.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), config.icon_name.c_str())) {
    gtk_window_set_icon_name(window, config.icon_name.c_str());
    return;
  }
  GList* images = nullptr;
  for (const auto& path : config.icon_resources) {
    GError* error = nullptr;
    if (GdkPixbuf* image = gdk_pixbuf_new_from_resource(path.c_str(), &error)) {
      images = g_list_append(images, image);
    } else {
      std::fprintf(stderr, "[webview] no window icon at %s: %s\n", path.c_str(), error->message);
      std::fflush(stderr);
      g_error_free(error);
    }
  }
  if (images != nullptr) gtk_window_set_icon_list(window, images);
  g_list_free_full(images, g_object_unref);
}

}  // namespace webview::detail
