// The frame-set object behind the opaque kvz_frameset: one exposure's three
// frames. A set has one owner; its members are reference counted and may
// outlive it.
#pragma once

#include <array>
#include <cstdint>

#include "kvz/kvz.h"

// Member order: primary, LEFT_IR, RIGHT_IR (the pipeline's roles).
struct kvz_frameset {
  std::uint64_t sync_id = 0;
  kvz_stream_kind primary_kind = 0;
  std::array<kvz_frame*, 3> members{};
};

namespace kvz {

// Releases the members and frees the set. Null does nothing.
void release_frameset(kvz_frameset* frameset) noexcept;

}  // namespace kvz
