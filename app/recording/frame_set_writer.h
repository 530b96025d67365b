#pragma once
// The messages of one checked frame set: its images, and with a calibration
// the point cloud, three camera calibrations and two transforms, then the
// FrameSet message that ties them together. Every check runs before the
// first message is written, so a frame set that fails leaves no trace and
// every image in a file has its FrameSet.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/recording/recorder.h"

namespace recording {

struct RecordedMember {
  std::vector<std::byte> payload;  // Depth16 rows of 2 × width bytes, or one JPEG
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Stream stream = Stream::unspecified;
  bool compressed = false;
  std::uint64_t frame_set_id = 0;
  std::uint64_t native_sequence = 0;
  std::uint64_t device_timestamp_us = 0;
  std::uint64_t received_at_ns = 0;  // when the worker took the frame set; the same for all members
};

struct RecordedFrameSet {
  std::vector<RecordedMember> members;  // Depth, Left IR, Right IR, as present
  std::uint64_t frame_set_id = 0;
  std::uint64_t device_timestamp_us = 0;  // the smallest of the members'
  StreamSelection streams;
};

std::expected<void, RecordingError> write_frame_set(Recorder& recorder, const RecordedFrameSet& frame_set);

CameraCalibration encode_camera_calibration(std::string_view frame_id, std::uint32_t width, std::uint32_t height,
                                            const std::array<double, 9>& K, std::vector<double> D,
                                            std::string_view distortion_model, Timestamp timestamp);

}  // namespace recording
