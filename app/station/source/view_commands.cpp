/*
 * Maps two view commands onto the shared ViewSettings, writing each flag under its mutex; any
 * other command yields nullopt so the caller can handle it.
 */
#include "app/station/source/view_commands.h"

namespace station {

std::optional<base::json::Value> apply_view_args(ViewSettings& view, StationCommand command,
                                                 const base::json::Value& args) {
  if (command == command::set_preview_visible) {
    const auto it = args.find("visible");
    // Anything but an explicit boolean false shows the preview: a missing key or a non-boolean
    // value both count as true.
    const bool visible = it == args.end() || !it->is_boolean() || it->get<bool>();
    std::lock_guard lock(view.mutex);
    view.preview_visible = visible;
    return base::json::Value(nullptr);
  }
  if (command == command::set_view_mode) {
    const auto it = args.find("mode");
    const bool depth = it != args.end() && it->is_string() && it->get_ref<const std::string&>() == "depth";
    std::lock_guard lock(view.mutex);
    view.depth_mode = depth;
    return base::json::Value(nullptr);
  }
  return std::nullopt;
}

bool view_mode_is_depth(const ViewSettings& view) {
  std::lock_guard lock(view.mutex);
  return view.depth_mode;
}

}  // namespace station
