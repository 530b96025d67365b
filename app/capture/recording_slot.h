#pragma once
// The process's one recording: the slot that holds it, its status record and
// JSON, the recording command errors, and the stops that end it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "app/capture/recording_worker.h"
#include "app/live_session/live_session.h"
#include "app/shell/command_error.h"
#include "base/guarded.h"
#include "base/json.h"

namespace capture {

struct ActiveRecording {
  std::string session_id;
  std::string destination;
  std::string partial_path;
  std::shared_ptr<RecordingShared> shared;  // stop flag, counters, error cell
  std::shared_ptr<live::LiveSessionSlot> live_slot;
  std::shared_ptr<live::RecordingQueue> queue;
  std::uint64_t started_at_ms = 0;
  std::jthread worker;
};

using RecordingSlot = base::Guarded<std::optional<ActiveRecording>>;

struct RecordingStatus {
  std::string session_id;
  std::string destination;
  std::string partial_path;
  std::uint64_t started_at_unix_ms = 0;
  bool active = false;
  std::uint64_t written_frame_sets = 0;
  std::uint64_t dropped_frame_sets = 0;
  std::optional<std::string> error;
  std::optional<std::string> warning;  // saved, but maybe not on disk yet

  // The keys in declared order, "warning" only when there is one; 64-bit
  // values as decimal strings.
  base::json::Ordered to_json_value() const;
  // One compact line.
  std::string to_json() const;
};

namespace recording_error {
struct DestinationInvalid {};
struct AlreadyActive {};
struct FrameSetUnavailable {};
struct SessionReplaced {};
struct StateFailed {};
struct Closing {};
struct Worker {
  std::string text;
};
}  // namespace recording_error
using RecordingCommandError =
    std::variant<recording_error::DestinationInvalid, recording_error::AlreadyActive,
                 recording_error::FrameSetUnavailable, recording_error::SessionReplaced,
                 recording_error::StateFailed, recording_error::Closing, recording_error::Worker>;

shell::CommandError recording_command_error(const RecordingCommandError& error);

using RecordingAnswer = std::expected<std::optional<RecordingStatus>, RecordingCommandError>;

RecordingStatus recording_status(const ActiveRecording& recording, bool active);

// Ends the recording of `session_id`: stop flag, queue detached, worker
// joined (it finishes the file) with the slot's lock held throughout. The
// caller holds the session lifecycle lock.
RecordingAnswer stop_session_recording(RecordingSlot& slot, std::string_view session_id);
// Ends the recording of the slot, whatever its session.
RecordingAnswer stop_any_recording(RecordingSlot& slot);
// The status; a recording whose worker ended by itself leaves the slot with
// this answer (active false, its error).
RecordingAnswer get_recording_status(RecordingSlot& slot, std::string_view session_id);

// The reply of stop_recording and get_recording_status: the status object,
// null for no recording, or the rejection.
std::expected<base::json::Ordered, shell::CommandError> recording_status_json(const RecordingAnswer& answer);

}  // namespace capture
