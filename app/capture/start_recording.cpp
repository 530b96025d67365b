/*
 * Starts a recording in two phases. First, prepare works out the destination, checks the live
 * session and downloads the calibration on a blocking task, with no lock held. Then
 * start_recording takes the session lifecycle lock and the recording slot's lock. Under them,
 * open_locked checks the newest frame set, builds the recorder configuration, opens the recorder,
 * attaches a queue to the session and spawns the worker. The slot is filled only as the very last
 * step, so every refusal before it leaves the slot empty.
 */
#include "app/capture/start_recording.h"

#include <algorithm>
#include <filesystem>

#include "app/capture/artifact_name.h"
#include "app/capture/calibration_snapshot.h"
#include "app/capture/downloads_dir.h"
#include "app/capture/queue_attach.h"
#include "app/capture/unix_time.h"
#include "app/recording/recorder.h"
#include "base/overloaded.h"

namespace capture {
namespace {

namespace fs = std::filesystem;
using shell::CommandError;

constexpr std::string_view kSerialRefused = "device serial must be KVZ followed by 16 uppercase hexadecimal digits";

CommandError refused(RecordingCommandError error) { return recording_command_error(error); }

CommandError live_refused(const live::LiveSessionError& error) { return shell::live_session_command_error(error); }

std::string trim(std::string_view text) {
  // The six ASCII whitespace characters, tested directly so the result does not depend on the
  // locale; a trailing "\r" from a CRLF line is removed too.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Encodes the text as a JSON string literal with quotes and escapes, because each settings value
// below is itself JSON text: strings quoted, numbers such as 0.001 bare.
std::string json_string(std::string_view text) { return base::json::dump_compact(base::json::Ordered(std::string(text))); }

// The six settings every recording carries, ordered by key.
std::map<std::string, std::string> recording_settings(const recording::RecordingCalibration& calibration) {
  return {
      {"calibration.sha256", json_string(calibration.sha256)},
      {"depth.unit_metres", "0.001"},
      {"device.info", json_string(calibration.download.info_text)},
      {"point_cloud.coordinate_frame", json_string("vorlix_depth")},
      {"point_cloud.decimation", "1"},
      {"recording.format_version", "2"},
  };
}

// Steps 1 to 5: nothing locked. The destination comes first, so the default
// folder exists and the artifact counter has moved even when a later step
// refuses.
struct Prepared {
  fs::path destination;
  live::DepthIntrinsics depth;
  recording::RecordingCalibration calibration;
};

// A requested destination is used exactly as given. Otherwise the default downloads folder is
// joined with a fresh artifact name plus ".mcap".
std::expected<fs::path, CommandError> destination_of(const shell::StartRecordingRequest& request) {
  if (request.destination) return fs::path(*request.destination);
  auto folder = default_downloads_dir();
  if (!folder) return std::unexpected(shell::downloads_unavailable_error(std::move(folder.error())));
  return *folder / (capture_artifact_name("recording") + ".mcap");
}

std::expected<live::DepthIntrinsics, CommandError> session_depth(live::LiveSessionSlot& live_slot,
                                                                 const shell::StartRecordingRequest& request) {
  // Three refusals in order: no current session under this id, a session whose serial is not the
  // request's (answered as Replaced), and a session without depth intrinsics
  // (PointCloudUnavailable).
  auto session = live::current_live_session(live_slot, request.session_id);
  if (!session) return std::unexpected(live_refused(session.error()));
  if ((*session)->serial != request.serial) return std::unexpected(live_refused(shell::live_error::Replaced{}));
  if (!(*session)->depth_intrinsics) {
    return std::unexpected(live_refused(shell::live_error::PointCloudUnavailable{}));
  }
  return *(*session)->depth_intrinsics;
}

std::expected<recording::RecordingCalibration, CommandError> take_snapshot(base::Executor& runtime,
                                                                           const std::string& serial,
                                                                           const live::DepthIntrinsics& depth) {
  // Both failure layers share this code and the record subsystem. The outer one is the blocking
  // task itself failing; the inner one is the snapshot's own error text.
  constexpr shell::StaticText kCode = "RECORDING_CALIBRATION_FAILED";
  // Abandoning the command would not stop the task: it runs to its end and
  // its answer is dropped with the future.
  auto task = runtime.spawn_blocking([serial, depth] { return snapshot_recording_calibration(serial, depth); });
  // Blocks this thread until the snapshot finishes. This is why prepare runs before
  // start_recording takes either lock.
  auto outcome = task.get();
  if (!outcome) return std::unexpected(shell::task_failure_command_error(kCode, shell::ErrorSubsystem::record,
                                                                         outcome.error()));
  if (!*outcome) {
    return std::unexpected(
        shell::command_error_from_text(kCode, shell::ErrorSubsystem::record, std::move(outcome->error())));
  }
  return std::move(**outcome);
}

std::expected<Prepared, CommandError> prepare(const StartContext& context,
                                              const shell::StartRecordingRequest& request) {
  auto destination = destination_of(request);
  if (!destination) return std::unexpected(destination.error());
  auto depth = session_depth(*context.live_slot, request);
  if (!depth) return std::unexpected(depth.error());
  auto calibration = take_snapshot(context.runtime, request.serial, *depth);
  if (!calibration) return std::unexpected(calibration.error());
  return Prepared{std::move(*destination), *depth, std::move(*calibration)};
}

// Steps 7 to 16, with the lifecycle and slot locks held by the caller.
std::expected<RecordingStatus, CommandError> open_locked(const StartContext& context,
                                                         const shell::StartRecordingRequest& request,
                                                         Prepared prepared, std::optional<ActiveRecording>& held) {
  // Only one recording at a time: a filled slot refuses before the frame set or anything else is
  // looked at.
  if (held) return std::unexpected(refused(recording_error::AlreadyActive{}));
  // The release at window close marks before it stops; seen under this
  // lock, the mark keeps a start from filling the slot after that stop.
  if (context.closing != nullptr && context.closing->load()) {
    return std::unexpected(refused(recording_error::Closing{}));
  }
  live::LiveSessionSlot& live_slot = *context.live_slot;
  // The outer error is a failure of the session's worker. An empty optional means no frame set has
  // been published yet.
  auto newest = live::current_frame_set(live_slot, request.session_id);
  if (!newest) return std::unexpected(refused(recording_error::Worker{shell::error_text(newest.error())}));
  if (!newest->has_value()) return std::unexpected(refused(recording_error::FrameSetUnavailable{}));
  const std::vector<live::FrameSetMember>& members = (*newest)->members;
  const bool has_depth = std::any_of(members.begin(), members.end(), [](const live::FrameSetMember& m) {
    return m.stream_id == live::kDepthStream && m.format_id == KVZ_PIXEL_FORMAT_DEPTH16_LE;
  });
  // A start needs a frame set that contains a depth member in DEPTH16_LE format. Its other members
  // may be any streams.
  if (members.empty() || !has_depth) return std::unexpected(refused(recording_error::FrameSetUnavailable{}));
  // The anchor is the smallest device timestamp among the members. For members stamped 1000, 980
  // and 1010 µs, it is 980.
  std::uint64_t device_anchor_us = members.front().device_timestamp_us;
  for (const live::FrameSetMember& m : members) device_anchor_us = std::min(device_anchor_us, m.device_timestamp_us);

  // One clock reading serves as both the epoch anchor and the start time, so the two agree
  // exactly. It later becomes started_at_ms by truncation: 5'123'999'999 ns gives 5123 ms.
  const std::uint64_t started_ns = unix_time_ns();
  // Any serial that passes gives the same vendor and product ids. A malformed one is refused as a
  // Worker error carrying the serial refusal text.
  auto identity = parse_usb_identity(request.serial);
  if (!identity) return std::unexpected(refused(recording_error::Worker{identity.error()}));

  recording::RecorderConfig config;
  config.destination = prepared.destination;
  config.serial = request.serial;
  config.usb_vendor_id = identity->vendor_id;
  config.usb_product_id = identity->product_id;
  config.model = std::string(kR7x2Model);
  config.firmware_version = firmware_version_from_info_text(prepared.calibration.download.info_text);
  config.calibration_id = prepared.calibration.sha256;
  config.settings = recording_settings(prepared.calibration);
  // The calibration is moved only after the firmware version, sha256 and settings have been read
  // from it above; moving it earlier would leave those reads looking at a moved-from object.
  config.calibration = std::move(prepared.calibration);
  config.selection = recording::StreamSelection::all();
  config.device_anchor_us = device_anchor_us;
  config.epoch_anchor_ns = started_ns;
  config.started_at_ns = started_ns;
  config.progress = context.progress;

  auto recorder = recording::open_recorder(std::move(config));
  if (!recorder) {
    // A DestinationInvalid from the recorder gets its own refusal. Every other recorder error
    // becomes a Worker refusal carrying that error's text.
    return std::unexpected(std::visit(
        base::Overloaded{
            [](const recording::DestinationInvalid&) { return refused(recording_error::DestinationInvalid{}); },
            [](const recording::RecordingError& e) { return refused(recording_error::Worker{e.text()}); },
        },
        recorder.error()));
  }
  (*recorder)->file_ops = context.file_ops_for_test;
  // Both paths are copied out here because the recorder is moved into the worker below, and
  // ActiveRecording still needs them.
  const std::string destination = (*recorder)->final_path.string();
  const std::string partial_path = (*recorder)->part_path.string();

  // Shared between the worker and the ActiveRecording kept in the slot.
  auto shared = std::make_shared<RecordingShared>();
  // A failure from here on releases the recorder without a worker: its file
  // is closed and keeps its ".part" name.
  auto queue = attach_recording_queue(live_slot, request.session_id);
  if (!queue) return std::unexpected(refused(recording_error::Worker{shell::error_text(queue.error())}));
  // The worker takes ownership of the recorder and of the queue attached just above. The test hook
  // runs as described for RecordingWorker.
  auto worker = spawn_recording_thread(RecordingWorker{
      .recorder = std::move(*recorder),
      .session_id = request.session_id,
      .serial = request.serial,
      .live_slot = context.live_slot,
      .queue = *queue,
      .shared = shared,
      .before_take_for_test = context.worker_hold_for_test,
  });
  // The queue just attached is detached again, so the session is not left holding it. The detach's
  // own result is discarded, and the spawn error is what answers.
  if (!worker) {
    (void)detach_recording_queue(live_slot, request.session_id, *queue);
    return std::unexpected(refused(recording_error::Worker{worker.error()}));
  }
  // Filled only now, after every step has succeeded. The refusals above all return with the slot
  // still empty.
  held = ActiveRecording{
      .session_id = request.session_id,
      .destination = destination,
      .partial_path = partial_path,
      .shared = shared,
      .live_slot = context.live_slot,
      .queue = *queue,
      .started_at_ms = started_ns / 1'000'000,
      .worker = std::move(*worker),
  };
  return recording_status(*held, true);
}

}  // namespace

// 19 characters means "KVZ" plus 16 digits, and only uppercase A to F count as hexadecimal.
// "KVZ0123456789ABCDEF" passes; the same serial with "abcdef" fails.
std::expected<UsbIdentity, std::string> parse_usb_identity(std::string_view serial) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  if (serial.size() != 19 || !serial.starts_with("KVZ") || !std::all_of(serial.begin() + 3, serial.end(), hex)) {
    return std::unexpected(std::string(kSerialRefused));
  }
  return UsbIdentity{kR7x2UsbVendorId, kR7x2UsbProductId};
}

std::string firmware_version_from_info_text(std::string_view info_text) {
  constexpr std::string_view kKey = "firmware_version=";
  // The bound is start <= size, so a last line without a newline is still tried. Once find returns
  // npos, end becomes size and start becomes size + 1, which ends the loop.
  for (std::size_t start = 0; start <= info_text.size();) {
    const std::size_t end = std::min(info_text.find('\n', start), info_text.size());
    const std::string_view piece = info_text.substr(start, end - start);
    // The key must open the line. For "a=1\nfirmware_version= 2.1 \n", the second piece matches
    // and trimming gives "2.1".
    if (piece.starts_with(kKey)) return trim(piece.substr(kKey.size()));
    start = end + 1;
  }
  return {};
}

std::expected<RecordingStatus, CommandError> start_recording(const StartContext& context,
                                                             const shell::StartRecordingRequest& request) {
  // Runs with no lock held. The destination, session and calibration checks, including the
  // blocking download, all finish before either lock is taken.
  auto prepared = prepare(context, request);
  if (!prepared) return std::unexpected(prepared.error());
  // The lifecycle lock before the slot's: a session stop that found the slot
  // empty while this start awaited its snapshot cannot be joining the
  // session's thread while this start attaches to it.
  auto lifecycle = live::lock_session_lifecycle(*context.live_slot);
  if (!lifecycle) return std::unexpected(live_refused(lifecycle.error()));
  // A failure to lock the recording slot is answered as StateFailed. The lifecycle lock taken
  // above is kept until this function returns.
  auto held = context.slot.lock();
  if (!held) return std::unexpected(refused(recording_error::StateFailed{}));
  return open_locked(context, request, std::move(*prepared), **held);
}

}  // namespace capture
