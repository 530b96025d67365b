#pragma once
// Reading one SDK frame into an owned record, with the checks that keep a
// malformed frame from ever reaching a reader.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <kvz/kvz.h>

#include "app/live_session/frame_records.h"

namespace live {

// The per-frame format check against the stream the frame should be.
std::expected<void, std::string> stream_frame_from_sdk(const kvz_stream_profile& profile, const std::uint8_t* payload,
                                                       std::size_t length, std::uint32_t expected_stream_id);


// Reads and checks one frame (not released here); none for a single frame
// stamped 0 though marked present: the 48 MHz clock passes through 0 now
// and then, and that frame is skipped rather than ending the session. A single frame when
// `set_sync_id` is none, else a member of that set. Error: the failure text.
std::expected<std::optional<StreamFrame>, std::string> read_sdk_frame(const kvz_frame* frame,
                                                                      std::optional<std::uint64_t> set_sync_id,
                                                                      std::uint32_t expected_stream_id);

FrameSetMember member_from(StreamFrame&& frame);

}  // namespace live
