#pragma once
// One recording's open MCAP file: the destination rules, the ".part" file,
// the header profile "vorlix.stereo.v2", the calibration attachment, the
// thirteen channels, the first messages, per-channel sequence numbers, and
// the frame-set messages (frame_set_writer.h). Recordings refuse an existing
// final name, and a failed recording stays under its ".part" name.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/point_cloud/depth_to_points.h"
#include "app/recording/mcap_writer.h"
#include "app/recording/messages.h"
#include "app/recording/recording_calibration.h"
#include "app/recording/recording_error.h"
#include "app/recording/write_progress.h"
#include "base/atomic_file.h"

namespace recording {

inline constexpr std::string_view kRecordingProfile = "vorlix.stereo.v2";

// The recorded streams: Depth, Left IR, Right IR.
struct StreamSelection {
  bool depth = false, left_ir = false, right_ir = false;

  bool empty() const { return !depth && !left_ir && !right_ir; }
  bool contains(Stream s) const;
  std::vector<Stream> ascending() const;
  bool operator==(const StreamSelection&) const = default;
  static StreamSelection all() { return {true, true, true}; }
};

struct RecorderConfig {
  std::filesystem::path destination;
  std::string serial;
  std::uint16_t usb_vendor_id = 0;
  std::uint16_t usb_product_id = 0;
  std::string model;
  std::string firmware_version;
  std::string calibration_id;
  std::optional<RecordingCalibration> calibration;
  StreamSelection selection;
  std::uint64_t device_anchor_us = 0;
  std::uint64_t epoch_anchor_ns = 0;
  std::uint64_t started_at_ns = 0;
  std::map<std::string, std::string> settings;  // key → JSON text, ascending keys
  // Told how far the file has got (see WriteProgress); null: nobody watches.
  std::shared_ptr<WriteProgress> progress;
};

// With a calibration: the point-cloud filter and the 3D channels.
struct ThreeDState {
  RecordingCalibration calibration;
  live::PointCloudFilter filter;  // decimation 1, made once per recording
  std::uint16_t depth_info_channel = 0, left_info_channel = 0, right_info_channel = 0;
  std::uint16_t points_channel = 0, transform_channel = 0;
};

struct Recorder {
  std::optional<mcap::Writer> writer;  // empty once finished
  std::filesystem::path final_path;
  std::filesystem::path part_path;
  std::optional<ThreeDState> three_d;
  StreamSelection selection;
  std::uint64_t device_anchor_us = 0;
  std::uint64_t epoch_anchor_ns = 0;
  std::array<std::optional<std::uint16_t>, 4> image_channels;  // by Stream value
  std::vector<std::uint32_t> next_sequence;                     // by channel id
  std::uint16_t frame_sets_channel = 0, device_info_channel = 0, discontinuity_channel = 0;
  std::uint16_t session_channel = 0, settings_channel = 0;
  RecorderState state = RecorderState::idle;
  std::shared_ptr<WriteProgress> progress;  // the configuration's
  // Tests only: the calls of the final rename and its flush (null: the real ones).
  const base::FileOps* file_ops = nullptr;
};

// The destination error of `start_recording` (RECORDING_DESTINATION_INVALID).
struct DestinationInvalid {};
using OpenRecorderError = std::variant<DestinationInvalid, RecordingError>;

// The thirteen steps of opening; the first failure returns. After the
// ".part" file exists, a failure leaves it on disk, finished as far as it got.
std::expected<std::unique_ptr<Recorder>, OpenRecorderError> open_recorder(RecorderConfig config);

// The final path for a requested destination: "take1" → "take1.mcap",
// "take1.MCAP" → "take1.mcap"; any other extension is DestinationInvalid.
std::expected<std::filesystem::path, DestinationInvalid> recording_final_path(const std::filesystem::path& destination);

mcap::WriterOptions recording_write_options(std::shared_ptr<WriteProgress> progress);

std::expected<void, RecordingError> write_recorder_message(Recorder& recorder, std::uint16_t channel_id,
                                                           std::uint64_t log_time, std::uint64_t publish_time,
                                                           const EncodedMessage& message);

struct ClockAnchor {
  std::uint64_t device_anchor_us;
  std::uint64_t epoch_anchor_ns;
};
std::expected<void, RecordingError> write_session_event(Recorder& recorder, SessionState state,
                                                        std::string_view serial, std::uint64_t host_time_ns,
                                                        std::string_view detail, std::optional<ClockAnchor> anchor);

std::expected<void, RecordingError> write_setting_snapshot(Recorder& recorder, std::uint64_t device_timestamp_us,
                                                           std::uint64_t log_time,
                                                           const std::map<std::string, std::string>& settings);

// Finishes the MCAP file once (state Incomplete); later calls do nothing.
std::expected<void, RecordingError> finish_recorder(Recorder& recorder);

// Renames the finished ".part" file to the final name without ever
// replacing a file that appeared there meanwhile (Io, the file stays
// ".part"); state Finalized on success. When only the flush of the folder
// after the rename fails, the recording is saved all the same: Finalized,
// with the warning "recording written to {}, but it may not be on disk yet:
// {}" (the final path, the flush's error).
std::expected<std::optional<std::string>, RecordingError> rename_recording_into_place(Recorder& recorder);

}  // namespace recording
