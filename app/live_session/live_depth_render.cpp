#include "app/live_session/live_depth_render.h"

#include "app/live_session/frame_commands.h"

namespace live {

std::expected<Bytes, LiveSessionError> render_live_depth(LiveSessionSlot& slot, std::string_view session_id,
                                                         std::uint32_t stream_id, std::string_view token,
                                                         const depth::DepthRenderOptions& options,
                                                         std::span<const std::uint8_t> palette) {
  // The reference keeps the session alive through the render even when a
  // stop takes it out of its slot meanwhile.
  auto session = current_live_session(slot, session_id);
  if (!session) return std::unexpected(session.error());
  // Taken before the scratch lock, whose holder may render for milliseconds:
  // the acquisition thread never waits for a render.
  auto frame = latest_stream_frame(**session, stream_id, token);
  if (!frame) return std::unexpected(frame.error());
  auto scratch = (*session)->depth_scratch.lock();
  if (!scratch) return std::unexpected(shell::live_error::StateLock{});
  const StreamFrame& member = **frame;
  auto render = depth::render_depth_rgba(
      depth::DepthFrame{member.width, member.height, member.stride_bytes, member.payload}, options, palette, **scratch);
  if (!render) return std::unexpected(shell::live_error::Depth{render.error()});
  return depth::encode_depth_rgba_payload(std::move(*render));
}

}  // namespace live
