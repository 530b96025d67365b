/*
 * Turns each recording record into protobuf wire bytes with proto::Writer, building each nested
 * message in its own Writer and embedding it with message_field. Records with a large byte field
 * split their output in three: `head` holds the earlier fields plus that field's key and length,
 * the borrowed bytes become `payload` without a copy, and `tail` holds the later fields. All other
 * records put everything in `head` through whole().
 */
#include "app/recording/messages.h"

#include "app/recording/proto_writer.h"

namespace recording {
namespace {

using proto::Writer;

// Foxglove messages always carry their timestamp, even 0 (then length 0).
Writer timestamp_message(const Timestamp& t) {
  Writer w;
  w.int64_field(1, t.seconds);
  w.int32_field(2, t.nanos);
  return w;
}

Writer vector3_message(const Vector3& v) {
  Writer w;
  w.double_field(1, v.x);
  w.double_field(2, v.y);
  w.double_field(3, v.z);
  return w;
}

Writer quaternion_message(const Quaternion& q) {
  Writer w;
  w.double_field(1, q.x);
  w.double_field(2, q.y);
  w.double_field(3, q.z);
  w.double_field(4, q.w);
  return w;
}

Writer pose_message(const Pose& p) {
  Writer w;
  w.message_field(1, vector3_message(p.position));
  w.message_field(2, quaternion_message(p.orientation));
  return w;
}

Writer packed_element_field_message(const PackedElementField& f) {
  Writer w;
  w.string_field(1, f.name);
  w.fixed32_field(2, f.offset);
  w.enum_field(3, static_cast<std::int32_t>(f.type));
  return w;
}

EncodedMessage whole(Writer&& w) { return EncodedMessage{w.take(), {}, {}}; }

}  // namespace

// Splits nanoseconds into whole seconds and the remainder, e.g. 1'500'000'000 ns gives seconds 1
// and nanos 500'000'000; any uint64 quotient fits int64, and the remainder is below 1e9.
Timestamp timestamp_from_ns(std::uint64_t unix_ns) {
  return Timestamp{static_cast<std::int64_t>(unix_ns / 1'000'000'000u),
                   static_cast<std::int32_t>(unix_ns % 1'000'000'000u)};
}

// Keeps the order head, payload, tail and drops empty parts, so a message without payload or tail
// yields one span and an empty message yields none.
std::vector<std::span<const std::byte>> EncodedMessage::segments() const {
  std::vector<std::span<const std::byte>> parts;
  parts.reserve(3);
  for (auto part : {std::as_bytes(std::span(head.data(), head.size())), payload,
                    std::as_bytes(std::span(tail.data(), tail.size()))}) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::string EncodedMessage::flatten() const {
  std::string out = head;
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  out += tail;
  return out;
}

EncodedMessage encode(const RawImage& m) {
  Writer head;
  head.message_field(1, timestamp_message(m.timestamp));
  head.fixed32_field(2, m.width);
  head.fixed32_field(3, m.height);
  head.string_field(4, m.encoding);
  head.fixed32_field(5, m.step);
  // Only field 6's key and length go into head; the image bytes follow as payload, so head,
  // payload and tail joined are one valid message. Empty data writes no field 6 at all.
  if (!m.data.empty()) head.bytes_header(6, m.data.size());
  Writer tail;
  // frame_id is field 7, after the data, so it belongs in tail to keep ascending field order.
  tail.string_field(7, m.frame_id);
  return EncodedMessage{head.take(), m.data, tail.take()};
}

EncodedMessage encode(const CompressedImage& m) {
  Writer head;
  head.message_field(1, timestamp_message(m.timestamp));
  // Data is field 2 here, so format and frame_id (fields 3 and 4) follow it in tail.
  if (!m.data.empty()) head.bytes_header(2, m.data.size());
  Writer tail;
  tail.string_field(3, m.format);
  tail.string_field(4, m.frame_id);
  return EncodedMessage{head.take(), m.data, tail.take()};
}

EncodedMessage encode(const PointCloud& m) {
  Writer head;
  head.message_field(1, timestamp_message(m.timestamp));
  head.string_field(2, m.frame_id);
  head.message_field(3, pose_message(m.pose));
  head.fixed32_field(4, m.point_stride);
  for (const auto& field : m.fields) head.message_field(5, packed_element_field_message(field));
  // Data is the last field, so nothing follows it and tail stays empty.
  if (!m.data.empty()) head.bytes_header(6, m.data.size());
  return EncodedMessage{head.take(), m.data, {}};
}

EncodedMessage encode(const CameraCalibration& m) {
  Writer w;
  w.message_field(1, timestamp_message(m.timestamp));
  w.fixed32_field(2, m.width);
  w.fixed32_field(3, m.height);
  w.string_field(4, m.distortion_model);
  // Each matrix is one packed field of 8 bytes per element; an empty vector writes nothing.
  w.packed_doubles(5, m.D);
  w.packed_doubles(6, m.K);
  w.packed_doubles(7, m.R);
  w.packed_doubles(8, m.P);
  w.string_field(9, m.frame_id);
  return whole(std::move(w));
}

EncodedMessage encode(const FrameTransform& m) {
  Writer w;
  w.message_field(1, timestamp_message(m.timestamp));
  w.string_field(2, m.parent_frame_id);
  w.string_field(3, m.child_frame_id);
  w.message_field(4, vector3_message(m.translation));
  w.message_field(5, quaternion_message(m.rotation));
  return whole(std::move(w));
}

EncodedMessage encode(const DeviceInfo& m) {
  Writer w;
  w.string_field(1, m.serial);
  w.uint64_field(2, m.usb_vendor_id);
  w.uint64_field(3, m.usb_product_id);
  w.string_field(4, m.model);
  w.string_field(5, m.firmware_version);
  w.string_field(6, m.calibration_id);
  return whole(std::move(w));
}

EncodedMessage encode(const FrameSet& m) {
  Writer w;
  w.uint64_field(1, m.frame_set_id);
  w.uint64_field(2, m.device_timestamp_us);
  for (const auto& member : m.members) {
    Writer mw;
    mw.enum_field(1, static_cast<std::int32_t>(member.stream));
    mw.uint64_field(2, member.sequence);
    mw.string_field(3, member.channel);
    // Each member becomes its own repeated field-3 submessage.
    w.message_field(3, mw);
  }
  std::vector<std::int32_t> streams;
  streams.reserve(m.selected_streams.size());
  // The streams are copied into int32s because packed_enums takes an int32 span.
  for (auto s : m.selected_streams) streams.push_back(static_cast<std::int32_t>(s));
  w.packed_enums(4, streams);
  w.bool_field(5, m.complete);
  return whole(std::move(w));
}

EncodedMessage encode(const SessionEvent& m) {
  Writer w;
  w.enum_field_always(1, static_cast<std::int32_t>(m.state));
  w.string_field(2, m.device_serial);
  w.uint64_field(3, m.host_time_ns);
  w.string_field(4, m.detail);
  w.uint64_field(5, m.device_anchor_us);
  w.uint64_field(6, m.epoch_anchor_ns);
  w.string_field(7, m.device_clock_domain);
  return whole(std::move(w));
}

EncodedMessage encode(const SettingSnapshot& m) {
  Writer w;
  w.uint64_field(1, m.device_timestamp_us);
  for (const auto& value : m.values) {
    Writer vw;
    vw.string_field(1, value.key);
    vw.string_field(2, value.value_json);
    w.message_field(2, vw);
  }
  return whole(std::move(w));
}

}  // namespace recording
