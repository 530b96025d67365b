/*
 * Maps command names to one-byte indices and back through two parallel tables built at compile
 * time. It also joins every name into one comma-separated list, built on first use. find scans the
 * tables in index order, while name and known_command_list read them by position.
 */
#include "app/station/source/station_command.h"

#include <string>

namespace station {
namespace {

// Names and their lengths as two parallel tables, so a lookup compares the
// length before any byte.
constexpr std::array<const char*, StationCommand::kCount> kNames{
    "start",     "continue",       "deploy",         "retry_device", "restore_product_mode",
    "use_device", "stop",          "set_preview_visible", "set_view_mode", "set_axis",
    "nudge_to",  "release_torque", "lock_torque",    "clone_movement", "safe",
    "move_joint", "read_pose",     "add_pose",       "delete_pose",  "set_move_speed",
};

// Each length is computed at compile time from its name, so the two tables always agree. Every
// name fits in a byte: the longest, restore_product_mode, has 20 characters.
constexpr std::array<std::uint8_t, StationCommand::kCount> kLengths = [] {
  std::array<std::uint8_t, StationCommand::kCount> lengths{};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    lengths[i] = static_cast<std::uint8_t>(std::string_view(kNames[i]).size());
  }
  return lengths;
}();

}  // namespace

std::optional<StationCommand> StationCommand::find(std::string_view name) {
  for (std::size_t i = 0; i < kCount; ++i) {
    // Comparing the length first rejects most names without touching their bytes. An empty name, a
    // name that differs only in case, or an unknown name returns nullopt.
    if (kLengths[i] == name.size() && name == kNames[i]) return StationCommand{static_cast<std::uint8_t>(i)};
  }
  return std::nullopt;
}

// Nothing checks the bounds here, so index must be below kCount, as it is for every constant in
// command.
std::string_view StationCommand::name() const { return {kNames[index], kLengths[index]}; }

std::string_view known_command_list() {
  // The list is built once, on the first call, and a function-local static is initialised only
  // once even when callers race. The returned view stays valid for the rest of the program.
  static const std::string list = [] {
    std::string out;
    for (std::size_t i = 0; i < StationCommand::kCount; ++i) {
      if (i > 0) out += ", ";
      out += kNames[i];
    }
    return out;
  }();
  return list;
}

}  // namespace station
