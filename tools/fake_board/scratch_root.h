#pragma once
// The folder of this build under which the rigs make their scratch
// directories. Kept in its own small object: the path names the build
// folder, and an object that holds it differs in every clone, so the
// compiler cache can never reuse it.

#include <filesystem>

namespace fake_board {

std::filesystem::path rig_scratch_root();

}  // namespace fake_board
