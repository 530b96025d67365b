#pragma once
// The depth render of the live session: the frame the page was handed under
// its token, rendered with the session's scratch. Both roads of the page end
// here, the kvzframe scheme and the command get_live_depth_rgba, so they
// answer the same bytes and the same errors.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "app/depth_filters/depth_render.h"
#include "app/live_session/live_session.h"

namespace live {

// The KVZR payload of the stream frame last handed out under `token`.
std::expected<Bytes, LiveSessionError> render_live_depth(LiveSessionSlot& slot, std::string_view session_id,
                                                         std::uint32_t stream_id, std::string_view token,
                                                         const depth::DepthRenderOptions& options,
                                                         std::span<const std::uint8_t> palette);

}  // namespace live
