#pragma once
// The messages a recording holds, as plain records, and their encoders.
// Field numbers and the rules for default values follow the embedded
// descriptor set (descriptor_set.h); every encoder writes fields in
// ascending field-number order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace recording {

// google.protobuf.Timestamp
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};
Timestamp timestamp_from_ns(std::uint64_t unix_ns);

// foxglove.*
struct RawImage {
  Timestamp timestamp;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string encoding;
  std::uint32_t step = 0;
  std::span<const std::byte> data;  // borrowed; copied once, into the chunk
  std::string frame_id;
};

struct CompressedImage {
  Timestamp timestamp;
  std::span<const std::byte> data;  // borrowed
  std::string format;
  std::string frame_id;
};

struct Vector3 {
  double x = 0, y = 0, z = 0;
};
struct Quaternion {
  double x = 0, y = 0, z = 0, w = 1;
};
struct Pose {
  Vector3 position;
  Quaternion orientation;
};

enum class NumericType : std::int32_t {
  unknown = 0, uint8 = 1, int8 = 2, uint16 = 3, int16 = 4, uint32 = 5, int32 = 6, float32 = 7, float64 = 8,
};
struct PackedElementField {
  std::string name;
  std::uint32_t offset = 0;
  NumericType type = NumericType::unknown;
};

struct PointCloud {
  Timestamp timestamp;
  std::string frame_id;
  Pose pose;
  std::uint32_t point_stride = 0;
  std::vector<PackedElementField> fields;
  std::span<const std::byte> data;  // borrowed
};

struct CameraCalibration {
  Timestamp timestamp;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string distortion_model;
  std::vector<double> D, K, R, P;
  std::string frame_id;
};

struct FrameTransform {
  Timestamp timestamp;
  std::string parent_frame_id;
  std::string child_frame_id;
  Vector3 translation;
  Quaternion rotation;
};

// vorlix.stereo.v1.*
enum class Stream : std::int32_t { unspecified = 0, depth = 1, left_ir = 2, right_ir = 3 };
enum class SessionState : std::int32_t {
  unspecified = 0, started = 1, clean_stop = 2, recovered_stop = 3, device_loss = 4, incomplete_finalization = 5,
};

struct DeviceInfo {
  std::string serial;
  std::uint32_t usb_vendor_id = 0;
  std::uint32_t usb_product_id = 0;
  std::string model;
  std::string firmware_version;
  std::string calibration_id;
};

struct FrameMember {
  Stream stream = Stream::unspecified;
  std::uint64_t sequence = 0;
  std::string channel;
};

struct FrameSet {
  std::uint64_t frame_set_id = 0;
  std::uint64_t device_timestamp_us = 0;
  std::vector<FrameMember> members;
  std::vector<Stream> selected_streams;
  bool complete = false;
};

struct SessionEvent {
  SessionState state = SessionState::unspecified;
  std::string device_serial;
  std::uint64_t host_time_ns = 0;
  std::string detail;
  std::uint64_t device_anchor_us = 0;
  std::uint64_t epoch_anchor_ns = 0;
  std::string device_clock_domain;
};

struct SettingValue {
  std::string key;
  std::string value_json;
};
struct SettingSnapshot {
  std::uint64_t device_timestamp_us = 0;
  std::vector<SettingValue> values;
};

// One encoded message: `head`, then the borrowed `payload`, then `tail`.
// Messages without a large byte field have everything in `head`.
struct EncodedMessage {
  std::string head;
  std::span<const std::byte> payload;
  std::string tail;

  std::size_t size() const { return head.size() + payload.size() + tail.size(); }
  // The three parts as byte spans, for the writer's scatter append.
  std::vector<std::span<const std::byte>> segments() const;
  // One contiguous copy (tests and small messages).
  std::string flatten() const;
};

EncodedMessage encode(const RawImage& message);
EncodedMessage encode(const CompressedImage& message);
EncodedMessage encode(const PointCloud& message);
EncodedMessage encode(const CameraCalibration& message);
EncodedMessage encode(const FrameTransform& message);
EncodedMessage encode(const DeviceInfo& message);
EncodedMessage encode(const FrameSet& message);
EncodedMessage encode(const SessionEvent& message);
EncodedMessage encode(const SettingSnapshot& message);

}  // namespace recording
