#pragma once
// Hanging a recording's queue into the live session's consumer slot and
// taking it out again. The acquisition thread pushes into whatever queue
// hangs there; a queue once taken out is closed and accepts nothing more.

#include <expected>
#include <memory>
#include <string_view>

#include "app/live_session/live_session.h"

namespace capture {

// A new queue seeded with the session's newest frame set (pushed before the
// queue is shared, so everything the acquisition thread pushes follows it),
// installed in the consumer slot; a queue already there is closed.
std::expected<std::shared_ptr<live::RecordingQueue>, live::LiveSessionError> attach_recording_queue(
    live::LiveSessionSlot& slot, std::string_view session_id);

// Takes `queue` out of the session's consumer slot (only this very queue)
// and closes it. When the session cannot be found or its slot is poisoned,
// the queue is left as it is.
std::expected<void, live::LiveSessionError> detach_recording_queue(live::LiveSessionSlot& slot,
                                                                   std::string_view session_id,
                                                                   const std::shared_ptr<live::RecordingQueue>& queue);

}  // namespace capture
