/*
 * Represents a station command as a one-byte index into the name table, with one named constant
 * per index. Commands can be looked up by name or turned back into their name. Two commands
 * compare equal exactly when their indices match, so code can dispatch by switching on .index
 * against the constants' indices. Each constant's index must match its name's position in kNames
 * in the source file.
 */
#pragma once
// The 20 station commands, by a one-byte index into a fixed table.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace station {

struct StationCommand {
  // This count sizes both tables in the source file and must equal the number of names and of
  // constants below.
  static constexpr std::size_t kCount = 20;

  // Valid values are 0 to kCount - 1. The default, 0, is the start command.
  std::uint8_t index = 0;

  // Exact, case-sensitive lookup.
  static std::optional<StationCommand> find(std::string_view name);
  std::string_view name() const;

  friend bool operator==(StationCommand, StationCommand) = default;
};

namespace command {
inline constexpr StationCommand start{0};
// continue is a C++ keyword, so this constant is called continue_run, while its table name is
// "continue".
inline constexpr StationCommand continue_run{1};
inline constexpr StationCommand deploy{2};
inline constexpr StationCommand retry_device{3};
inline constexpr StationCommand restore_product_mode{4};
inline constexpr StationCommand use_device{5};
inline constexpr StationCommand stop{6};
inline constexpr StationCommand set_preview_visible{7};
inline constexpr StationCommand set_view_mode{8};
inline constexpr StationCommand set_axis{9};
inline constexpr StationCommand nudge_to{10};
inline constexpr StationCommand release_torque{11};
inline constexpr StationCommand lock_torque{12};
inline constexpr StationCommand clone_movement{13};
inline constexpr StationCommand safe{14};
inline constexpr StationCommand move_joint{15};
inline constexpr StationCommand read_pose{16};
inline constexpr StationCommand add_pose{17};
inline constexpr StationCommand delete_pose{18};
inline constexpr StationCommand set_move_speed{19};
}  // namespace command

// "start, continue, …, set_move_speed": every name in table order.
std::string_view known_command_list();

}  // namespace station
