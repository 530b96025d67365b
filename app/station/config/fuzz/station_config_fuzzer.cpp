// Any bytes given as a configuration's text: reading never crashes and ends
// in a validated configuration or one error sentence; the line edits of the
// same text never crash either, and what they produce is read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/station/config/config_reader.h"
#include "app/station/config/line_editor.h"
#include "app/station/config/station_config.h"
#include "base/result.h"
#include "base/utf8.h"

namespace {

void read_again(const std::expected<std::string, station::StationConfigError>& edited) {
  if (!edited) {
    LQ_INVARIANT(!edited.error().text().empty());
    return;
  }
  auto raw = station::parse_station_config_text(*edited, "fuzz.toml");
  if (!raw) LQ_INVARIANT(!raw.error().text().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!base::is_valid_utf8(text)) return 0;  // the file reader refuses these before parsing
  auto raw = station::parse_station_config_text(text, "fuzz.toml");
  if (!raw) {
    LQ_INVARIANT(!raw.error().text().empty());
    return 0;
  }
  auto config = station::validate_station_config(*raw, "fuzz.toml");
  if (!config) LQ_INVARIANT(!config.error().text().empty());

  constexpr station::JointCounts counts{1, 2, 3, 4, 5, 6};
  read_again(station::set_robot_key_line(text, "fuzz.toml", "move_speed", 300));
  for (const auto& group : raw->movements) {
    if (!group.name) continue;
    read_again(station::replace_movement_key_line(text, "fuzz.toml", *group.name, "a1", counts));
    read_again(station::remove_movement_key_line(text, "fuzz.toml", *group.name, "center"));
  }
  return 0;
}
