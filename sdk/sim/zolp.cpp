/*
 * Simulates the camera firmware's side of the vendor-control protocol. firmware_answer parses a
 * host request with parse_zolp, and answer routes it by message type and parameter to
 * read_payload, apply_write or the chunked odometry read; build_zolp then encodes the reply. The
 * CameraConfig's firmware knobs can force a status per parameter, transform accepted writes and
 * corrupt the encoded reply through reply_fault. FirmwareState carries the snapshot id and the
 * chunk count from call to call, which is what links successive chunked reads.
 */
#include "sim/zolp.h"

#include <cstring>

#include "sim/camera.h"
#include "sim/scene.h"
#include "sim/wire.h"

namespace kvz::sim {

std::vector<std::uint8_t> build_zolp(const ZolpFrame& frame) {
  // Header, payload and 4-byte check word share one zeroed buffer, so an empty payload gives 32
  // bytes and header bytes 24 to 27 always stay zero.
  std::vector<std::uint8_t> out(kZolpHeaderSize + frame.payload.size() + 4, 0);
  std::memcpy(out.data(), "ZOLP", 4);
  put_u16le(&out[4], 1);
  put_u16le(&out[6], kZolpHeaderSize);
  put_u16le(&out[8], frame.message_type);
  put_u16le(&out[10], frame.status);
  put_u32le(&out[12], frame.sequence);
  put_u32le(&out[16], frame.parameter);
  // Both lengths are stored in 16 bits, and parse_zolp requires the total to equal the payload
  // length plus 32.
  put_u16le(&out[20], static_cast<std::uint16_t>(frame.payload.size()));
  put_u16le(&out[22], static_cast<std::uint16_t>(out.size()));
  if (!frame.payload.empty()) std::memcpy(&out[kZolpHeaderSize], frame.payload.data(), frame.payload.size());
  // The check word is FNV-1a over every byte before it, header and payload alike.
  put_u32le(&out[out.size() - 4], fnv1a32(std::span(out.data(), out.size() - 4)));
  return out;
}

std::optional<ZolpFrame> parse_zolp(std::span<const std::uint8_t> bytes) {
  // 32 bytes is the smallest frame: a header with an empty payload plus the check word.
  if (bytes.size() < kZolpHeaderSize + 4 || std::memcmp(bytes.data(), "ZOLP", 4) != 0) return std::nullopt;
  if (get_u16le(&bytes[4]) != 1 || get_u16le(&bytes[6]) != kZolpHeaderSize) return std::nullopt;
  const std::uint16_t payload_length = get_u16le(&bytes[20]), total = get_u16le(&bytes[22]);
  // The stated total must match the bytes received exactly and agree with the payload length; for
  // example, a 16-byte payload needs a total of 48.
  if (total != bytes.size() || payload_length + kZolpHeaderSize + 4 != total) return std::nullopt;
  if (get_u32le(&bytes[total - 4]) != fnv1a32(bytes.first(total - 4))) return std::nullopt;
  ZolpFrame frame;
  frame.message_type = get_u16le(&bytes[8]);
  frame.status = get_u16le(&bytes[10]);
  frame.sequence = get_u32le(&bytes[12]);
  frame.parameter = get_u32le(&bytes[16]);
  frame.payload.assign(bytes.begin() + kZolpHeaderSize, bytes.begin() + kZolpHeaderSize + payload_length);
  return frame;
}

namespace {

// Device status values.
constexpr std::uint16_t kStatusOk = 0, kStatusUnsupported = 1, kStatusBadRequest = 3;

// Appends a little-endian value.
template <typename T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  // The low byte is shifted out first, giving little-endian order whatever the host's byte order.
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) { append_le(out, value); }
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) { append_le(out, value); }
// Stores the float's raw bit pattern as a little-endian word, and get_f32 restores it bit for bit.
void put_f32(std::vector<std::uint8_t>& out, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  put_u32(out, bits);
}
float get_f32(const std::uint8_t* at) {
  const std::uint32_t bits = get_u32le(at);
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// Builds the reply payload for a read of parameters 1 to 9. answer never sends parameter 10 here,
// and any other value gives an empty payload.
std::vector<std::uint8_t> read_payload(const CameraConfig& camera, std::uint32_t parameter) {
  const FirmwareSettings& s = camera.firmware.settings;
  std::vector<std::uint8_t> out;
  switch (parameter) {
    case 1:
      put_u32(out, s.capabilities);
      put_u16(out, 60);  // largest reply the host reads
      put_u16(out, 0);
      break;
    case 2: {
      const FirmwareKnobs& f = camera.firmware;
      const Intrinsics& k = camera.intrinsics;
      // A nonzero firmware override replaces the intrinsics' width or height, while the focal and
      // center values always come from the intrinsics.
      put_u32(out, f.intrinsics_width ? f.intrinsics_width : k.width);
      put_u32(out, f.intrinsics_height ? f.intrinsics_height : k.height);
      put_f32(out, k.fx);
      put_f32(out, k.fy);
      put_f32(out, k.cx);
      put_f32(out, k.cy);
      break;
    }
    // The firmware_info bytes are sent unchanged, at whatever length the array has.
    case 3: out.assign(std::begin(s.firmware_info), std::end(s.firmware_info)); break;
    case 4:
      for (float v : s.imu) put_f32(out, v);
      break;
    // Three floats then two u16 make 16 bytes, the same layout apply_write accepts for parameter
    // 5.
    case 5:
      put_f32(out, s.confidence_threshold);
      put_f32(out, s.minimum_depth_mm);
      put_f32(out, s.maximum_depth_mm);
      put_u16(out, s.spatial_filter_delta_q4);
      put_u16(out, s.depth_filter_reserved);
      break;
    case 6:
      // These 16 bytes use the offsets apply_write's case 6 reads: the flags at 0 and 1, the
      // shutter at 4 and the gains at 8, 10 and 12.
      out.push_back(s.ae_enabled);
      out.push_back(s.ae_setpoint);
      put_u16(out, 0);
      put_u32(out, s.shutter_us);
      put_u16(out, s.again_x100);
      put_u16(out, s.dgain_x100);
      put_u16(out, s.ispgain_x100);
      put_u16(out, 0);
      break;
    case 7:
      // Device clock: microseconds since boot and the 48 MHz PTS counter
      // (the firmware's own layout).
      put_u32(out, 0x12345678);
      put_u32(out, 0);
      put_u32(out, camera.pts_start);
      put_u32(out, 0);
      break;
    case 8:
      out.push_back(s.illumination[0]);
      out.push_back(s.illumination[1]);
      put_u16(out, 0);
      break;
    case 9: put_f32(out, s.soc_temperature_c); break;
    default: break;
  }
  return out;
}

// Decodes a write payload into the settings. It returns false, leaving the settings unchanged,
// when the parameter is not 5, 6 or 8 or the length is not exact.
bool apply_write(CameraConfig& camera, std::uint32_t parameter, const std::vector<std::uint8_t>& p) {
  FirmwareSettings& s = camera.firmware.settings;
  switch (parameter) {
    case 5:
      if (p.size() != 16) return false;
      s.confidence_threshold = get_f32(&p[0]);
      s.minimum_depth_mm = get_f32(&p[4]);
      s.maximum_depth_mm = get_f32(&p[8]);
      // Bytes 14 and 15 come back as depth_filter_reserved on a read but are not stored here.
      s.spatial_filter_delta_q4 = get_u16le(&p[12]);
      return true;
    case 6:
      if (p.size() != 16) return false;
      s.ae_enabled = p[0];
      s.ae_setpoint = p[1];
      s.shutter_us = get_u32le(&p[4]);
      s.again_x100 = get_u16le(&p[8]);
      s.dgain_x100 = get_u16le(&p[10]);
      s.ispgain_x100 = get_u16le(&p[12]);
      return true;
    case 8:
      if (p.size() != 4) return false;
      // When illumination ignores writes the request still succeeds, so the host sees OK while a
      // later read returns the old switches.
      if (!camera.firmware.illumination_ignores_writes) {
        s.illumination[0] = p[0];
        s.illumination[1] = p[1];
      }
      return true;
    default: return false;
  }
}

ZolpFrame answer(CameraConfig& camera, FirmwareState& state, const ZolpFrame& request) {
  // Status defaults to 0, which is OK, and type, sequence and parameter echo the request so the
  // host can match the reply to it.
  ZolpFrame reply{.message_type = request.message_type, .sequence = request.sequence, .parameter = request.parameter};
  // A forced status takes precedence over everything else, even an out-of-range parameter, and the
  // reply carries no payload.
  const auto forced = camera.firmware.status_for.find(request.parameter);
  if (forced != camera.firmware.status_for.end()) {
    reply.status = forced->second;
    return reply;
  }
  const std::uint32_t p = request.parameter;
  if (p < 1 || p > 10) {
    reply.status = kStatusUnsupported;
    return reply;
  }
  // Parameter 10 can be read only with message type 5; any other pairing of type and parameter
  // falls through to the final BadRequest.
  if (request.message_type == 3 && p != 10) {
    reply.payload = read_payload(camera, p);
  } else if (request.message_type == 4 && (p == 5 || p == 6 || p == 8)) {
    reply.status = apply_write(camera, p, request.payload) ? kStatusOk : kStatusBadRequest;
    // The transform runs only after an accepted write of parameter 5 or 6, so it can change what a
    // later read reports.
    if (reply.status == kStatusOk && p != 8 && camera.firmware.transform_writes) {
      camera.firmware.transform_writes(camera.firmware.settings);
    }
  } else if (request.message_type == 5 && p == 10 && request.payload.size() == 8) {
    // The 8-byte chunk request holds the snapshot id at byte 0 and the offset at byte 4; bytes 6
    // and 7 are not read.
    const std::uint32_t id = get_u32le(&request.payload[0]);
    const std::uint16_t offset = get_u16le(&request.payload[4]);
    // Id 0 starts a new snapshot, and any other id must equal the current one.
    if (offset >= 128 || (id != 0 && id != state.snapshot_id)) {
      reply.status = kStatusBadRequest;
      return reply;
    }
    if (id == 0) ++state.snapshot_id;
    ++state.odometry_chunks;
    const unsigned change = camera.firmware.snapshot_id_changes_after;
    // Chunks are counted across the whole state. With a change of 2, a first chunk with id 0 makes
    // the id 1, the second chunk keeps 1 and the third raises it to 2, so the host sees the id
    // change in the middle of a read.
    if (change && state.odometry_chunks == change + 1) ++state.snapshot_id;
    const std::vector<std::uint8_t> snapshot = odometry_snapshot(camera);
    // A chunk is at most 20 bytes; offset 120 yields 8, and any offset below 128 stays inside the
    // snapshot.
    const std::size_t length = std::min<std::size_t>(20, 128 - offset);
    // The reply is the current id, the offset and the total of 128, followed by the chunk's bytes.
    put_u32(reply.payload, state.snapshot_id);
    put_u16(reply.payload, offset);
    put_u16(reply.payload, 128);
    reply.payload.insert(reply.payload.end(), snapshot.begin() + offset, snapshot.begin() + offset + static_cast<long>(length));
  } else {
    reply.status = kStatusBadRequest;
  }
  return reply;
}

}  // namespace

// A fixed 128-byte record: magic, version 1, size 128 and a counter of 1000. Then comes either a
// tracking block (u64s at 16 and 24, u32s at 32 to 43, three position doubles at 48 and four
// quaternion doubles at 72) or only the value 1 at 32.
std::vector<std::uint8_t> odometry_snapshot(const CameraConfig& camera) {
  std::vector<std::uint8_t> s(128, 0);
  std::memcpy(s.data(), "R7VO", 4);
  put_u16le(&s[4], 1);
  put_u16le(&s[6], 128);
  put_u64le(&s[8], 1000);  // frame counter
  const bool tracking = camera.firmware.odometry_tracking;
  if (tracking) {
    put_u64le(&s[16], 2000);
    put_u64le(&s[24], 3000);
    put_u32le(&s[32], 3);
    put_u32le(&s[36], 2);
    put_u32le(&s[40], 2);
    const double position[3] = {0.1, -0.2, 0.3}, quaternion[4] = {1.0, 0.0, 0.0, 0.0};
    // The doubles are copied in host byte order, unlike the integers, which are written
    // little-endian.
    for (int i = 0; i < 3; ++i) std::memcpy(&s[48 + 8 * i], &position[i], 8);
    for (int i = 0; i < 4; ++i) std::memcpy(&s[72 + 8 * i], &quaternion[i], 8);
  } else {
    put_u32le(&s[32], 1);
  }
  // At most 19 serial bytes are copied to offset 104, so byte 123 stays zero after any serial.
  std::memcpy(&s[104], camera.serial.data(), std::min<std::size_t>(19, camera.serial.size()));
  // The check word covers bytes 0 to 123 and sits in the last four.
  put_u32le(&s[124], fnv1a32(std::span(s.data(), 124)));
  return s;
}

std::vector<std::uint8_t> firmware_answer(CameraConfig& camera, FirmwareState& state,
                                          std::span<const std::uint8_t> request) {
  const std::optional<ZolpFrame> parsed = parse_zolp(request);
  ZolpFrame reply;
  if (!parsed) {
    // A frame the firmware cannot read is refused with what could be read.
    reply.message_type = request.size() >= 10 ? get_u16le(&request[8]) : 0;
    reply.sequence = request.size() >= 16 ? get_u32le(&request[12]) : 0;
    reply.parameter = request.size() >= 20 ? get_u32le(&request[16]) : 0;
    reply.status = kStatusBadRequest;
  } else {
    reply = answer(camera, state, *parsed);
  }
  // The fault is looked up by the reply's parameter before wrong_parameter changes it.
  const auto fault_it = camera.firmware.reply_fault.find(reply.parameter);
  const ReplyFault fault = fault_it == camera.firmware.reply_fault.end() ? ReplyFault::none : fault_it->second;
  if (fault == ReplyFault::wrong_sequence) reply.sequence += 1;
  if (fault == ReplyFault::wrong_parameter) reply.parameter += 1;
  // build_zolp recomputes the lengths and the check word, so this frame still parses, but its
  // payload is one byte longer than the parameter's layout.
  if (fault == ReplyFault::wrong_payload_length) reply.payload.push_back(0);
  std::vector<std::uint8_t> bytes = build_zolp(reply);
  // Flipping the last byte spoils only the check word.
  if (fault == ReplyFault::bad_check) bytes.back() ^= 0xff;
  // 31 bytes is one byte short of the smallest frame parse_zolp accepts.
  if (fault == ReplyFault::short_31_bytes) bytes.resize(31);
  return bytes;
}

}  // namespace kvz::sim
