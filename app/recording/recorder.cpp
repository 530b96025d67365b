/*
 * Opens and drives one recording's MCAP file. open_recorder checks the destination, creates the
 * ".part" file, opens the writer, registers every channel through ChannelRegistry and writes the
 * first messages, leaving a Recorder in the recording state. The write_* functions then append
 * messages; each is gated on that state and numbered per channel from Recorder::next_sequence.
 * finish_recorder closes the writer and moves the state to incomplete, and
 * rename_recording_into_place is the one shown step that sets finalized. Every MCAP writer error
 * is folded into the Mcap kind of RecordingError.
 */
#include "app/recording/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/recording/clock_mapping.h"
#include "app/recording/descriptor_set.h"
#include "base/atomic_file.h"
#include "base/os_error.h"
#include "base/result.h"
#include "base/utf8.h"

namespace recording {
namespace {

// Keeps the writer's own message as the display text.
RecordingError mcap_error(const mcap::WriterError& e) { return RecordingError{RecordingError::Mcap{e.message}}; }

// Passes a value through by moving it out, turns a void success into an empty success, and turns a
// writer error into an Mcap error.
template <class T>
std::expected<T, RecordingError> or_mcap(std::expected<T, mcap::WriterError> result) {
  if (!result) return std::unexpected(mcap_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// A write needs both the recording state and a held writer, since every write dereferences the
// writer. When only the writer is missing, the error still reports the actual state against
// recording.
std::expected<void, RecordingError> require_recording(const Recorder& r) {
  if (r.state != RecorderState::recording || !r.writer) {
    return std::unexpected(RecordingError{RecordingError::State{r.state, RecorderState::recording}});
  }
  return {};
}

// Registers a channel; each message name's schema once, with the whole
// descriptor set as its data.
class ChannelRegistry {
 public:
  explicit ChannelRegistry(Recorder& recorder) : recorder_(recorder) {}
  // A second channel with an already-seen message name reuses that schema id, so the descriptor
  // set is stored once per message name, not once per topic.
  std::expected<std::uint16_t, RecordingError> add(std::string_view topic, std::string_view message_name) {
    auto schema = schemas_.find(std::string(message_name));
    if (schema == schemas_.end()) {
      const auto id = TRY(or_mcap(recorder_.writer->add_schema(message_name, "protobuf", recording_descriptor_set())));
      schema = schemas_.emplace(std::string(message_name), id).first;
    }
    const auto channel = TRY(or_mcap(recorder_.writer->add_channel(schema->second, topic, "protobuf")));
    // Sizes the table so the new id can index it. Added entries start at sequence 0, and
    // write_recorder_message treats the table's length as its set of known channel ids.
    recorder_.next_sequence.resize(std::size_t{channel} + 1, 0);
    return channel;
  }

 private:
  Recorder& recorder_;
  std::map<std::string, std::uint16_t> schemas_;
};

// Also sets the channel order: depth, then left IR, then right IR, so image channel ids ascend
// with the stream.
constexpr std::array<std::pair<Stream, std::string_view>, 3> kImageTopics{{
    {Stream::depth, "/vorlix/depth/image_raw"},
    {Stream::left_ir, "/vorlix/left_ir/image_compressed"},
    {Stream::right_ir, "/vorlix/right_ir/image_compressed"},
}};

}  // namespace

// Stream values other than these three return false, so they are never recorded and never listed
// by ascending.
bool StreamSelection::contains(Stream s) const {
  switch (s) {
    case Stream::depth:
      return depth;
    case Stream::left_ir:
      return left_ir;
    case Stream::right_ir:
      return right_ir;
    default:
      return false;
  }
}

std::vector<Stream> StreamSelection::ascending() const {
  std::vector<Stream> out;
  for (Stream s : {Stream::depth, Stream::left_ir, Stream::right_ir}) {
    if (contains(s)) out.push_back(s);
  }
  return out;
}

mcap::WriterOptions recording_write_options(std::shared_ptr<WriteProgress> progress) {
  return mcap::WriterOptions{.profile = std::string(kRecordingProfile),
                             .chunk_size = mcap::kDefaultChunkSize,
                             .progress = std::move(progress)};
}

// Example: "dir/take1/" becomes "dir/take1" and then "dir/take1.mcap". A lone "/" keeps its slash
// because of the size check, has no file name, and is refused.
std::expected<std::filesystem::path, DestinationInvalid> recording_final_path(const std::filesystem::path& destination) {
  // A trailing "/" names the same file as without it; "." and ".." name no file.
  std::string text = destination.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::filesystem::path path(text);
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(DestinationInvalid{});
  const auto dot = name.rfind('.');
  // A leading dot alone does not count as an extension: ".hidden" becomes ".hidden.mcap".
  if (dot == std::string::npos || dot == 0) {
    path += ".mcap";  // no extension: ".mcap" is appended
    return path;
  }
  // "take1." gives an empty extension, which is not "mcap" and is refused.
  const std::string extension = name.substr(dot + 1);
  if (!base::is_valid_utf8(extension)) return std::unexpected(DestinationInvalid{});
  std::string lower = extension;
  // ASCII-only lower-casing, so "MCAP" and "Mcap" both match. replace_extension then writes the
  // lower-case form, turning "take1.MCAP" into "take1.mcap".
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower != "mcap") return std::unexpected(DestinationInvalid{});
  path.replace_extension(".mcap");
  return path;
}

std::expected<void, RecordingError> write_recorder_message(Recorder& r, std::uint16_t channel_id,
                                                           std::uint64_t log_time, std::uint64_t publish_time,
                                                           const EncodedMessage& message) {
  TRY(require_recording(r));
  // An id that ChannelRegistry never handed out is refused before any sequence number is taken.
  if (channel_id >= r.next_sequence.size())
    return std::unexpected(RecordingError{RecordingError::Mcap{fmt::format("unknown channel id {}", channel_id)}});
  // The sequence number is consumed even when the write fails.
  const std::uint32_t sequence = r.next_sequence[channel_id]++;
  const auto segments = message.segments();
  return or_mcap(r.writer->write_message(channel_id, sequence, log_time, publish_time, segments));
}

std::expected<void, RecordingError> write_session_event(Recorder& r, SessionState state, std::string_view serial,
                                                        std::uint64_t host_time_ns, std::string_view detail,
                                                        std::optional<ClockAnchor> anchor) {
  // Without an anchor, the three clock fields keep their defaults. The log time and the publish
  // time are both the host time, and the state check happens inside write_recorder_message.
  SessionEvent event{.state = state, .device_serial = std::string(serial), .host_time_ns = host_time_ns,
                     .detail = std::string(detail)};
  if (anchor) {
    event.device_anchor_us = anchor->device_anchor_us;
    event.epoch_anchor_ns = anchor->epoch_anchor_ns;
    event.device_clock_domain = "device_monotonic_us";
  }
  return write_recorder_message(r, r.session_channel, host_time_ns, host_time_ns, encode(event));
}

std::expected<void, RecordingError> write_setting_snapshot(Recorder& r, std::uint64_t device_timestamp_us,
                                                           std::uint64_t log_time,
                                                           const std::map<std::string, std::string>& settings) {
  // The state is checked first, so a stopped recorder reports State even when a setting is also
  // bad.
  TRY(require_recording(r));
  SettingSnapshot snapshot{.device_timestamp_us = device_timestamp_us};
  // Every value is checked before anything is written. The first value that is not JSON aborts
  // with its key, and no snapshot reaches the file. Values keep the map's ascending key order.
  for (const auto& [key, value] : settings) {
    if (!nlohmann::json::accept(value)) return std::unexpected(RecordingError{RecordingError::InvalidSetting{key}});
    snapshot.values.push_back({key, value});
  }
  // The publish time is the device timestamp moved onto the host clock through the session
  // anchors. The log time is the caller's host time.
  const std::uint64_t publish = TRY(device_to_host_ns(r.device_anchor_us, r.epoch_anchor_ns, device_timestamp_us));
  return write_recorder_message(r, r.settings_channel, log_time, publish, encode(snapshot));
}

std::expected<void, RecordingError> finish_recorder(Recorder& r) {
  // A second call finds no writer and succeeds without touching the state.
  if (!r.writer) return {};
  // The writer is moved out and the state set before finish runs. Even when finish fails, the
  // recorder is left incomplete with no writer, which is exactly what the rename below requires.
  auto writer = std::move(*r.writer);
  r.writer.reset();
  r.state = RecorderState::incomplete;
  return or_mcap(writer.finish());
}

std::expected<std::optional<std::string>, RecordingError> rename_recording_into_place(Recorder& r) {
  // Holds only after finish_recorder, which empties the writer and sets incomplete.
  if (r.state != RecorderState::incomplete || r.writer)
    return std::unexpected(RecordingError{RecordingError::State{r.state, RecorderState::incomplete}});
  auto renamed = base::rename_without_replacing(r.part_path, r.final_path, r.file_ops);
  if (!renamed) {
    // A file appeared at the final name after the open. The state stays incomplete and the
    // recording stays under its ".part" name.
    if (renamed.error().kind == base::AtomicWriteError::Kind::final_exists) {
      return std::unexpected(RecordingError::final_exists());
    }
    if (renamed.error().kind == base::AtomicWriteError::Kind::directory_sync_failed) {
      // The file is complete under its final name; only its durability is
      // in doubt, and the page must hear both.
      r.state = RecorderState::finalized;
      return fmt::format("recording written to {}, but it may not be on disk yet: {}", r.final_path.string(),
                         renamed.error().message);
    }
    // Any other rename failure also leaves the state incomplete and the ".part" file in place.
    return std::unexpected(RecordingError{RecordingError::Io{base::os_error_text(renamed.error().os_code)}});
  }
  r.state = RecorderState::finalized;
  // An empty optional means saved with no warning for the page.
  return std::nullopt;
}

std::expected<std::unique_ptr<Recorder>, OpenRecorderError> open_recorder(RecorderConfig config) {
  // 1–2. The destination and its final path.
  auto final_path = recording_final_path(config.destination);
  if (!final_path) return std::unexpected(final_path.error());
  // 3. A selection.
  if (config.selection.empty()) return std::unexpected(RecordingError{RecordingError::EmptySelection{}});
  // 4. Nothing may exist at the final path.
  std::error_code ignored;
  // symlink_status makes any link count as existing, even a dangling one. Another status error
  // yields file_type::none, which also refuses.
  if (std::filesystem::symlink_status(*final_path, ignored).type() != std::filesystem::file_type::not_found) {
    return std::unexpected(RecordingError::final_exists());
  }
  // 5. The ".part" file, created exclusively, never through a link.
  std::filesystem::path part_path = *final_path;
  part_path += ".part";
  // O_EXCL fails if a ".part" file is already there, and O_NOFOLLOW refuses a link at that name.
  // The 0666 mode is narrowed by the process umask. errno is read on the next line, before any
  // other call can change it.
  base::UniqueFd fd(::open(part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(RecordingError{RecordingError::Io{base::os_error_text(errno)}});

  // The Recorder exists before the writer, so the failure path below can finish whatever got
  // opened.
  auto recorder = std::make_unique<Recorder>();
  Recorder& r = *recorder;
  r.final_path = *final_path;
  r.part_path = part_path;
  r.selection = config.selection;
  r.device_anchor_us = config.device_anchor_us;
  r.epoch_anchor_ns = config.epoch_anchor_ns;
  r.state = RecorderState::recording;
  r.progress = config.progress;

  // From here on a failure returns with the partial file left on disk;
  // dropping the recorder finishes it as far as it got.
  auto rest = [&]() -> std::expected<void, RecordingError> {
    // 6. The writer: magic and Header.
    r.writer.emplace(
        TRY(or_mcap(mcap::Writer::open(std::move(fd), part_path.string(), recording_write_options(r.progress)))));
    // 7. The calibration archive, outside any chunk.
    if (config.calibration) {
      // Both attachment times are the start time, and the file name carries the calibration id.
      TRY(or_mcap(r.writer->write_attachment(mcap::Attachment{
          config.started_at_ns, config.started_at_ns, fmt::format("calibration-{}.tar.gz", config.calibration_id),
          "application/gzip", config.calibration->download.archive})));
    }
    // 8. Channels: images in ascending stream order, then the fixed five.
    ChannelRegistry channels(r);
    for (const auto& [stream, topic] : kImageTopics) {
      if (!r.selection.contains(stream)) continue;
      // Depth is recorded raw; the IR streams are recorded compressed.
      const char* type = stream == Stream::depth ? "foxglove.RawImage" : "foxglove.CompressedImage";
      r.image_channels[static_cast<std::size_t>(stream)] = TRY(channels.add(topic, type));
    }
    // These five channels are registered whatever the selection. With the three images and the
    // five 3D channels, that makes at most thirteen.
    r.frame_sets_channel = TRY(channels.add("/vorlix/frame_sets", "vorlix.stereo.v1.FrameSet"));
    r.device_info_channel = TRY(channels.add("/vorlix/device_info", "vorlix.stereo.v1.DeviceInfo"));
    r.discontinuity_channel = TRY(channels.add("/vorlix/events/discontinuity", "vorlix.stereo.v1.Discontinuity"));
    r.session_channel = TRY(channels.add("/vorlix/session", "vorlix.stereo.v1.SessionEvent"));
    r.settings_channel = TRY(channels.add("/vorlix/settings", "vorlix.stereo.v1.SettingSnapshot"));
    // 9. The 3D outputs.
    if (config.calibration) {
      auto filter = live::create_point_cloud_filter(1);
      if (!filter) return std::unexpected(RecordingError{RecordingError::Geometry{filter.error()}});
      // The calibration is moved out of config into the recorder's 3D state.
      ThreeDState three_d{std::move(*config.calibration), std::move(*filter)};
      three_d.depth_info_channel = TRY(channels.add("/vorlix/depth/camera_info", "foxglove.CameraCalibration"));
      three_d.left_info_channel = TRY(channels.add("/vorlix/left_ir/camera_info", "foxglove.CameraCalibration"));
      three_d.right_info_channel = TRY(channels.add("/vorlix/right_ir/camera_info", "foxglove.CameraCalibration"));
      three_d.points_channel = TRY(channels.add("/vorlix/depth/points", "foxglove.PointCloud"));
      three_d.transform_channel = TRY(channels.add("/vorlix/tf", "foxglove.FrameTransform"));
      r.three_d.emplace(std::move(three_d));
    }
    // 11–13. The first messages.
    const DeviceInfo info{config.serial,          config.usb_vendor_id,   config.usb_product_id,
                          config.model,           config.firmware_version, config.calibration_id};
    // Written first: device info, then the started session event carrying the clock anchor, then
    // the settings.
    TRY(write_recorder_message(r, r.device_info_channel, config.started_at_ns, config.started_at_ns, encode(info)));
    TRY(write_session_event(r, SessionState::started, config.serial, config.started_at_ns, "",
                            ClockAnchor{config.device_anchor_us, config.epoch_anchor_ns}));
    // The snapshot is stamped at the device anchor itself, with the start time as its log time.
    TRY(write_setting_snapshot(r, config.device_anchor_us, config.started_at_ns, config.settings));
    return {};
  }();
  // The finish result is discarded so the caller sees the first error. If the writer never opened
  // there is nothing to finish, and the empty ".part" file stays.
  if (!rest) {
    (void)finish_recorder(r);
    return std::unexpected(rest.error());
  }
  return recorder;
}

}  // namespace recording
