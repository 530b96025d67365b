/*
 * Maps recording errors to CommandErrors and builds status records from a slot entry plus the
 * worker's shared counters and cells. A recording leaves the slot in one of two ways. A stop moves
 * the entry out under the slot lock, raises the stop flag, detaches the queue and joins the
 * worker. A status query moves it out only once the worker has marked itself ended. Either way the
 * final status is reported with active false, unless the join reports a panicked worker.
 */
#include "app/capture/recording_slot.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "app/capture/queue_attach.h"
#include "base/overloaded.h"

namespace capture {
namespace {

using shell::CommandError;
using shell::ErrorSubsystem;

// Each case below chooses its own retryable flag; FrameSetUnavailable, SessionReplaced,
// StateFailed and Worker are retryable, the rest are not.
CommandError error_of(shell::StaticText code, std::string raw, bool retryable) {
  CommandError error = shell::command_error_from_text(code, ErrorSubsystem::record, std::move(raw));
  error.retryable = retryable;
  return error;
}

// Joins the worker; a thread that cannot be joined or whose body ended by an
// exception is "recording thread panicked".
std::expected<void, RecordingCommandError> join_worker(ActiveRecording& recording) {
  // join throws std::system_error when it cannot join, for example when called on the worker's own
  // thread; that is reported like a panic.
  try {
    if (recording.worker.joinable()) recording.worker.join();
  } catch (const std::system_error&) {
    return std::unexpected(recording_error::Worker{"recording thread panicked"});
  }
  // Pairs with the worker's release store of panicked, made before it sets ended and returns.
  if (recording.shared->panicked.load(std::memory_order_acquire)) {
    return std::unexpected(recording_error::Worker{"recording thread panicked"});
  }
  return {};
}

}  // namespace

base::json::Ordered RecordingStatus::to_json_value() const {
  base::json::Ordered out = base::json::Ordered::object();
  out["sessionId"] = session_id;
  out["destination"] = destination;
  out["partialPath"] = partial_path;
  // Counters go out as decimal strings, so a reader that parses JSON numbers as doubles cannot
  // lose digits above 2^53.
  out["startedAtUnixMs"] = std::to_string(started_at_unix_ms);
  out["active"] = active;
  out["writtenFrameSets"] = std::to_string(written_frame_sets);
  out["droppedFrameSets"] = std::to_string(dropped_frame_sets);
  // Unlike warning, error is always present, as null when there is none.
  out["error"] = error ? base::json::Ordered(*error) : base::json::Ordered(nullptr);
  if (warning) out["warning"] = *warning;
  return out;
}

std::string RecordingStatus::to_json() const { return base::json::dump_compact(to_json_value()); }

CommandError recording_command_error(const RecordingCommandError& error) {
  return std::visit(
      base::Overloaded{
          [](const recording_error::DestinationInvalid&) {
            return error_of("RECORDING_DESTINATION_INVALID", "recording destination must end with .mcap", false);
          },
          [](const recording_error::AlreadyActive&) {
            return error_of("RECORDING_ALREADY_ACTIVE", "a recording is already active", false);
          },
          [](const recording_error::FrameSetUnavailable&) {
            return error_of("RECORDING_FRAME_SET_UNAVAILABLE", "no strict FrameSet is available yet", true);
          },
          [](const recording_error::SessionReplaced&) {
            return error_of("RECORDING_SESSION_REPLACED", "recording belongs to a replaced live session", true);
          },
          [](const recording_error::StateFailed&) {
            return error_of("RECORDING_STATE_FAILED", "recording state lock failed", true);
          },
          [](const recording_error::Closing&) {
            return error_of("RECORDING_APPLICATION_CLOSING", "the application is closing", false);
          },
          [](const recording_error::Worker& worker) {
            return error_of("RECORDING_WORKER_FAILED", fmt::format("recording worker failed: {}", worker.text), true);
          },
      },
      error);
}

RecordingStatus recording_status(const ActiveRecording& recording, bool active) {
  RecordingShared& shared = *recording.shared;
  RecordingStatus status{
      .session_id = recording.session_id,
      .destination = recording.destination,
      .partial_path = recording.partial_path,
      .started_at_unix_ms = recording.started_at_ms,
      .active = active,
      .written_frame_sets = shared.written.load(std::memory_order_relaxed),
      .dropped_frame_sets = std::max(recording.queue->dropped.load(std::memory_order_relaxed),
                                     shared.dropped.load(std::memory_order_relaxed)),
      .error = std::nullopt,
  };
  // A poisoned cell leaves the field empty instead of failing the whole status.
  if (auto cell = shared.error.lock()) status.error = **cell;
  if (auto cell = shared.warning.lock()) status.warning = **cell;
  return status;
}

RecordingAnswer stop_session_recording(RecordingSlot& slot, std::string_view session_id) {
  auto held = slot.lock();
  if (!held) return std::unexpected(recording_error::StateFailed{});
  // No recording at all is an empty answer, which becomes JSON null, not an error.
  if (!(*held)->has_value()) return std::nullopt;
  if ((**held)->session_id != session_id) return std::unexpected(recording_error::SessionReplaced{});
  // The entry is moved out and the slot emptied before the join, so the slot already reads as free
  // when this returns.
  ActiveRecording recording = std::move(***held);
  (*held)->reset();
  recording.shared->stop.store(true, std::memory_order_release);
  (void)detach_recording_queue(*recording.live_slot, recording.session_id, recording.queue);
  // Joined with the slot's lock held: the worker never takes it, and no
  // start may fill the slot before this file is finished.
  if (auto joined = join_worker(recording); !joined) return std::unexpected(joined.error());
  return recording_status(recording, false);
}

RecordingAnswer stop_any_recording(RecordingSlot& slot) {
  std::string session_id;
  {
    // The lock is released before stop_session_recording takes it again; if another stop empties
    // the slot in between, that call answers with no recording.
    auto held = slot.lock();
    if (!held) return std::unexpected(recording_error::StateFailed{});
    if (!(*held)->has_value()) return std::nullopt;
    session_id = (**held)->session_id;
  }
  return stop_session_recording(slot, session_id);
}

RecordingAnswer get_recording_status(RecordingSlot& slot, std::string_view session_id) {
  auto held = slot.lock();
  if (!held) return std::unexpected(recording_error::StateFailed{});
  if (!(*held)->has_value()) return std::nullopt;
  if ((**held)->session_id != session_id) return std::unexpected(recording_error::SessionReplaced{});
  // Pairs with the worker's release store of ended, its last store, so counters and cells read
  // after it are final.
  if (!(**held)->shared->ended.load(std::memory_order_acquire)) return recording_status(***held, true);
  ActiveRecording recording = std::move(***held);
  (*held)->reset();
  // ended is the thread's last store, so this join waits only for the thread to return.
  if (auto joined = join_worker(recording); !joined) return std::unexpected(joined.error());
  return recording_status(recording, false);
}

std::expected<base::json::Ordered, CommandError> recording_status_json(const RecordingAnswer& answer) {
  if (!answer) return std::unexpected(recording_command_error(answer.error()));
  // An empty answer becomes JSON null.
  if (!answer->has_value()) return base::json::Ordered(nullptr);
  return (*answer)->to_json_value();
}

}  // namespace capture
