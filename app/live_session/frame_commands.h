#pragma once
// The polling side of the live session: frame sets, their members, preview
// frames by token, one depth sample and the statistics. Every answer comes
// from what the acquisition thread last published; nothing waits.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/live_session/live_session.h"
#include "base/clock.h"
#include "base/json.h"

namespace live {

using StreamIds = std::optional<std::vector<std::uint32_t>>;

// null, or {sessionId, frameSetId, nativeTimestampUs, members}.
std::expected<base::json::Ordered, LiveSessionError> poll_frame_set(LiveSessionSlot& slot, std::string_view session_id,
                                                                    const std::optional<std::string>& after);
std::expected<Bytes, LiveSessionError> frame_set_member_bytes(LiveSessionSlot& slot, std::string_view session_id,
                                                              std::string_view frame_set_id, std::uint32_t stream_id);
// null, or {sessionId, frames}.
std::expected<base::json::Ordered, LiveSessionError> poll_stream_frames(LiveSessionSlot& slot,
                                                                        std::string_view session_id,
                                                                        const StreamIds& stream_ids,
                                                                        const StreamIds& active_stream_ids,
                                                                        const base::Clock& trace_clock);
// The frame last handed out under `token` for that stream: of the current
// session `session_id`, or of `session` itself.
std::expected<std::shared_ptr<const StreamFrame>, LiveSessionError> latest_stream_frame(LiveSessionSlot& slot,
                                                                                        std::string_view session_id,
                                                                                        std::uint32_t stream_id,
                                                                                        std::string_view token);
std::expected<std::shared_ptr<const StreamFrame>, LiveSessionError> latest_stream_frame(LiveSession& session,
                                                                                        std::uint32_t stream_id,
                                                                                        std::string_view token);
std::expected<Bytes, LiveSessionError> stream_frame_bytes(LiveSessionSlot& slot, std::string_view session_id,
                                                          std::uint32_t stream_id, std::string_view token);
// {frameSetId, x, y, millimeters, valid}.
std::expected<base::json::Ordered, LiveSessionError> sample_frame_set_depth(LiveSessionSlot& slot,
                                                                            std::string_view session_id,
                                                                            std::string_view frame_set_id,
                                                                            std::uint32_t x, std::uint32_t y);
// The nineteen keys, counters as decimal text.
std::expected<base::json::Ordered, LiveSessionError> live_session_statistics(LiveSessionSlot& slot,
                                                                             std::string_view session_id);

// With KVZ_LIVE_TRACE set, at most one "[live] " line a second on standard
// error, timed by `clock`. Process-wide.
void live_trace_if_due(LiveSession& session, const base::Clock& clock);
// Tests: forgets when the last line was printed.
void reset_live_trace_for_test();

}  // namespace live
