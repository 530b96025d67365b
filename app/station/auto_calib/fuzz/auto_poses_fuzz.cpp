// Random bytes as a positions file: each gives either a message and the
// empty state, or a state that passes every check and writes back to the
// same content. Never a part of a file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/station/auto_calib/poses_file.h"

namespace {

constexpr std::string_view kPattern = "8x6";

bool empty_state(const station::AutoPositionState& state) {
  return state.file.version == 1 && state.file.updated_at.empty() && state.file.pattern == kPattern &&
         state.file.distances.empty() && state.jacobians.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const station::LoadedPositions loaded = station::positions_from_text("poses.json", text, kPattern);
  if (loaded.message) {
    if (loaded.message->empty() || !empty_state(loaded.state)) std::abort();
    return 0;
  }
  const station::AutoPosesFile& file = loaded.state.file;
  if (file.version != 1 || file.pattern != kPattern || !station::validate_auto_poses(file)) std::abort();
  // What would be written reads back as the same state.
  const std::string written = station::auto_poses_json(file);
  const station::LoadedPositions again = station::positions_from_text("poses.json", written, kPattern);
  if (again.message || station::auto_poses_json(again.state.file) != written) std::abort();
  return 0;
}
