/*
 * Reads and writes the camera's runtime settings and diagnostic values, each as one vendor-control
 * transaction on a profile record. A getter sends a read for its parameter id, takes the 60-byte
 * reply and passes it, with the header's total length, to a pure decoder. The decoder checks the
 * payload length and field ranges before it fills the caller's record. Setters lay the fields out
 * in a fixed-size zeroed buffer and send it as a write, and illumination also reads its value back
 * to confirm it. Every decoder writes `out` only after all its checks pass, so a failed decode
 * leaves the record as the caller had it.
 */
#include "control/settings.h"

#include <cmath>
#include <cstring>

#include "abi/boundary.h"
#include "control/frame.h"
#include "control/transaction.h"
#include "sys/os.h"

namespace kvz {
namespace {

// Parameter ids placed in each request. They also go into the reply check, so a reply carrying
// another id is refused before any decoder sees it.
enum Parameter : std::uint32_t {
  kFirmwareInfo = 3,
  kImuSample = 4,
  kDepthFilter = 5,
  kExposure = 6,
  kDeviceClock = 7,
  kIllumination = 8,
  kSocTemperature = 9,
};

// Names spliced into the last-error texts of the transaction and of map_device_status, e.g.
// "device firmware does not support SoC temperature".
constexpr const char* kFirmwareInfoName = "firmware info";
constexpr const char* kImuSampleName = "IMU sample";
constexpr const char* kDepthFilterName = "runtime depth filter control";
constexpr const char* kExposureName = "runtime exposure control";
constexpr const char* kDeviceClockName = "device clock";
constexpr const char* kIlluminationName = "illumination control";
constexpr const char* kSocTemperatureName = "SoC temperature";

// The payload of a reply whose payload length is exactly `length`, or null.
const std::uint8_t* payload_of(const std::uint8_t* reply, std::size_t count, std::size_t length) {
  // Checked before the header is read, so a reply shorter than the frame overhead is refused
  // without decoding its header.
  if (count < kControlFrameOverhead) return nullptr;
  // The declared payload length must equal the record's size exactly, so a longer or shorter
  // payload is refused rather than truncated or padded. `count` must also hold that payload on top
  // of the overhead. For a 16-byte record, a header declaring 12 fails even if enough bytes
  // arrived.
  if (read_control_header(reply).payload_length != length || count < kControlFrameOverhead + length) return nullptr;
  return reply + kControlHeaderSize;
}

// NaN and the infinities fail isfinite; -0.0f compares equal to 0 and passes.
bool finite_non_negative(float value) { return std::isfinite(value) && value >= 0.0f; }

// Shared body of the plain getters. A failed transaction returns its status untouched; otherwise
// the reply is decoded using the header's total length as its byte count.
template <class Record>
kvz_status read_into(const ProfileRecord& profile, std::uint32_t parameter, const char* name, Record& out,
                     kvz_status (*decode)(const std::uint8_t*, std::size_t, Record&)) {
  // The transaction functions take the reply by reference to exactly 60 bytes.
  std::uint8_t reply[60];
  const kvz_status status = vendor_control_read(profile, parameter, name, reply);
  if (status != KVZ_STATUS_OK) return status;
  return decode(reply, read_control_header(reply).total_length, out);
}

kvz_status write_payload(const ProfileRecord& profile, std::uint32_t parameter, const char* name,
                         const std::uint8_t* payload, std::size_t length) {
  std::uint8_t reply[60];
  // No deadline (0) is passed and the reply buffer is discarded; only the mapped device status
  // comes back.
  return vendor_control_write(profile, parameter, name, kControlWrite, payload, length, reply, 0);
}

}  // namespace

// Payload layout: confidence float at 0, minimum at 4, maximum at 8, a u16 at 12 kept as the
// spatial delta, and a u16 at 14 that must be zero.
kvz_status decode_depth_filter(const std::uint8_t* reply, std::size_t count, kvz_depth_filter_config& out) {
  const std::uint8_t* p = payload_of(reply, count, 16);
  if (p == nullptr) return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned invalid depth-filter configuration response");
  const float confidence = load_f32(p), minimum = load_f32(p + 4), maximum = load_f32(p + 8);
  // Confidence must lie in [0, 1], and both depths must be finite and non-negative. The order
  // check applies only when both depths are positive: minimum 500 with maximum 0 passes, while
  // minimum 500 with maximum 300 fails. The u16 at byte 12 is taken unchecked.
  const bool valid = std::isfinite(confidence) && confidence >= 0.0f && confidence <= 1.0f &&
                     finite_non_negative(minimum) && finite_non_negative(maximum) &&
                     !(minimum > 0.0f && maximum > 0.0f && minimum > maximum) && load_u16(p + 14) == 0;
  if (!valid) return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned semantically invalid depth-filter configuration");
  out.confidence_threshold = confidence;
  out.minimum_depth_mm = minimum;
  out.maximum_depth_mm = maximum;
  out.spatial_filter_delta_q4 = load_u16(p + 12);
  out.reserved = 0;
  return KVZ_STATUS_OK;
}

kvz_status decode_exposure(const std::uint8_t* reply, std::size_t count, kvz_exposure_config& out) {
  const std::uint8_t* p = payload_of(reply, count, 16);
  if (p == nullptr) return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned invalid exposure configuration response");
  // Byte 0 must be 0 or 1, and the u32 shutter at 4 and the u16 gain at 8 must be non-zero. The
  // setpoint at byte 1 and the gains at 10 and 12 are taken as they are, and bytes 2-3 and 14-15
  // are never read.
  if (p[0] > 1 || load_u16(p + 8) == 0 || load_u32(p + 4) == 0)
    return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned semantically invalid exposure configuration");
  out.ae_enabled = p[0];
  out.ae_setpoint = p[1];
  out.reserved0 = 0;
  out.shutter_us = load_u32(p + 4);
  out.again_x100 = load_u16(p + 8);
  out.dgain_x100 = load_u16(p + 10);
  out.ispgain_x100 = load_u16(p + 12);
  out.reserved1 = 0;
  return KVZ_STATUS_OK;
}

kvz_status decode_firmware_info(const std::uint8_t* reply, std::size_t count, kvz_firmware_info& out) {
  // Only the payload length is validated; the fields are copied without any range check.
  const std::uint8_t* p = payload_of(reply, count, 28);
  if (p == nullptr) return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned invalid firmware info response");
  std::memcpy(out.reply_bytes_0_15, p, 16);
  out.reply_u32_16 = load_u32(p + 16);
  out.reply_u16_20 = load_u16(p + 20);
  out.reply_u8_22 = p[22];
  out.reserved0 = 0;  // byte 23 is not kept
  out.reply_u32_24 = load_u32(p + 24);
  out.reserved1 = 0;
  return KVZ_STATUS_OK;
}

kvz_status decode_device_clock(const std::uint8_t* reply, std::size_t count, kvz_device_clock& out) {
  // The 16 payload bytes are copied raw. The host timestamps are filled by get_device_clock, not
  // here.
  const std::uint8_t* p = payload_of(reply, count, 16);
  if (p == nullptr) return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned invalid device clock response");
  std::memcpy(out.reply_bytes, p, 16);
  return KVZ_STATUS_OK;
}

kvz_status decode_soc_temperature(const std::uint8_t* reply, std::size_t count, kvz_soc_temperature& out) {
  const std::uint8_t* p = payload_of(reply, count, 4);
  if (p == nullptr) return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned an invalid SoC temperature response");
  const float degrees = load_f32(p);
  // Accepts -100 to 250 inclusive: 85.5 passes, while 251 or NaN fails.
  if (!std::isfinite(degrees) || degrees < -100.0f || degrees > 250.0f)
    return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned an out-of-range SoC temperature");
  out.degrees_celsius = degrees;
  out.reserved = 0;
  return KVZ_STATUS_OK;
}

kvz_status decode_imu_sample(const std::uint8_t* reply, std::size_t count, kvz_imu_sample& out) {
  const std::uint8_t* p = payload_of(reply, count, 24);
  if (p == nullptr) return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned an invalid IMU sample");
  // Decoded into a local array first, so one non-finite value among the six leaves `out`
  // unchanged.
  float values[6];
  for (int i = 0; i < 6; ++i) {
    values[i] = load_f32(p + 4 * i);
    if (!std::isfinite(values[i])) return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned a non-finite IMU sample");
  }
  std::memcpy(out.values, values, sizeof values);
  return KVZ_STATUS_OK;
}

kvz_status decode_illumination(const std::uint8_t* reply, std::size_t count, kvz_illumination_config& out) {
  const std::uint8_t* p = payload_of(reply, count, 4);
  if (p == nullptr) return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned an invalid illumination configuration");
  // Both switch bytes must be 0 or 1 and the trailing u16 zero; set_illumination sends exactly
  // this shape.
  if (p[0] > 1 || p[1] > 1 || load_u16(p + 2) != 0)
    return fail(KVZ_STATUS_PROTOCOL_ERROR, "device returned a semantically invalid illumination configuration");
  out.switches[0] = p[0];
  out.switches[1] = p[1];
  out.reserved = 0;
  return KVZ_STATUS_OK;
}

kvz_status get_depth_filter(const ProfileRecord& profile, kvz_depth_filter_config& out) {
  return read_into(profile, kDepthFilter, kDepthFilterName, out, decode_depth_filter);
}

kvz_status set_depth_filter(const ProfileRecord& profile, const kvz_depth_filter_config& config) {
  // Zero-initialised, so bytes 14-15 stay zero, as decode_depth_filter requires of a reply. The
  // fields are sent unchecked; rejection is left to the device, whose status 3 to 5 becomes
  // KVZ_STATUS_INVALID_ARGUMENT.
  std::uint8_t payload[16] = {};
  store_f32(payload, config.confidence_threshold);
  store_f32(payload + 4, config.minimum_depth_mm);
  store_f32(payload + 8, config.maximum_depth_mm);
  store_u16(payload + 12, config.spatial_filter_delta_q4);
  return write_payload(profile, kDepthFilter, kDepthFilterName, payload, sizeof payload);
}

kvz_status get_exposure(const ProfileRecord& profile, kvz_exposure_config& out) {
  return read_into(profile, kExposure, kExposureName, out, decode_exposure);
}

kvz_status set_exposure(const ProfileRecord& profile, const kvz_exposure_config& config) {
  // Bytes 2-3 and 14-15 stay zero. No field is checked on the host, so a zero shutter is sent even
  // though decode_exposure refuses one in a reply.
  std::uint8_t payload[16] = {};
  payload[0] = config.ae_enabled;
  payload[1] = config.ae_setpoint;
  store_u32(payload + 4, config.shutter_us);
  store_u16(payload + 8, config.again_x100);
  store_u16(payload + 10, config.dgain_x100);
  store_u16(payload + 12, config.ispgain_x100);
  return write_payload(profile, kExposure, kExposureName, payload, sizeof payload);
}

kvz_status get_firmware_info(const ProfileRecord& profile, kvz_firmware_info& out) {
  return read_into(profile, kFirmwareInfo, kFirmwareInfoName, out, decode_firmware_info);
}

kvz_status get_device_clock(const ProfileRecord& profile, kvz_device_clock& out) {
  // The two host timestamps bracket the whole read, so the interval includes opening the node and
  // waiting for the session lock as well as both transfers.
  const std::int64_t before = sys::os().monotonic_ns();
  std::uint8_t reply[60];
  const kvz_status status = vendor_control_read(profile, kDeviceClock, kDeviceClockName, reply);
  const std::int64_t after = sys::os().monotonic_ns();
  if (status != KVZ_STATUS_OK) return status;
  const kvz_status decoded = decode_device_clock(reply, read_control_header(reply).total_length, out);
  if (decoded != KVZ_STATUS_OK) return decoded;
  // Set only after a successful decode, so a failed call leaves the host times as they were.
  out.host_before_ns = before;
  out.host_after_ns = after;
  return KVZ_STATUS_OK;
}

kvz_status get_soc_temperature(const ProfileRecord& profile, kvz_soc_temperature& out) {
  return read_into(profile, kSocTemperature, kSocTemperatureName, out, decode_soc_temperature);
}

kvz_status get_imu_sample(const ProfileRecord& profile, kvz_imu_sample& out) {
  return read_into(profile, kImuSample, kImuSampleName, out, decode_imu_sample);
}

kvz_status get_illumination(const ProfileRecord& profile, kvz_illumination_config& out) {
  return read_into(profile, kIllumination, kIlluminationName, out, decode_illumination);
}

kvz_status set_illumination(const ProfileRecord& profile, const kvz_illumination_config& config) {
  // The trailing two bytes are zero to match the decoder's rule for the reply.
  const std::uint8_t payload[4] = {config.switches[0], config.switches[1], 0, 0};
  const kvz_status written = write_payload(profile, kIllumination, kIlluminationName, payload, sizeof payload);
  if (written != KVZ_STATUS_OK) return written;
  // Read back in a second transaction. The session lock is taken per transaction, not across both,
  // so another caller's transaction may run between the write and this read.
  kvz_illumination_config read_back{};
  const kvz_status read = get_illumination(profile, read_back);
  if (read != KVZ_STATUS_OK) return read;
  // A device that accepts the write with status 0 but reports other levels on readback yields a
  // protocol error.
  if (read_back.switches[0] != config.switches[0] || read_back.switches[1] != config.switches[1])
    return fail(KVZ_STATUS_PROTOCOL_ERROR, "device illumination readback does not match the requested levels");
  return KVZ_STATUS_OK;
}

}  // namespace kvz
