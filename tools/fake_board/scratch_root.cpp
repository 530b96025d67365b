/*
 * Returns the path LQ_RIG_SCRATCH_ROOT gives when this object is compiled.
 */
#include "tools/fake_board/scratch_root.h"

namespace fake_board {

std::filesystem::path rig_scratch_root() { return LQ_RIG_SCRATCH_ROOT; }

}  // namespace fake_board
