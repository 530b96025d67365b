// The frame object behind the opaque kvz_frame: reference counted, read-only
// once handed out.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "kvz/kvz.h"

struct kvz_frame {
  std::atomic<std::uint64_t> references{1};
  kvz_frame_info info{};
  kvz_frame_sync_metadata sync{};
  kvz_uvc_frame_metadata uvc{};
  std::vector<std::uint8_t> payload;
};

namespace kvz {

// Drops one reference; the last one frees the frame. Null does nothing.
void release_frame(kvz_frame* frame) noexcept;

}  // namespace kvz
