// The vendor-control protocol on the wire: request bytes against the golden
// vectors, the frame check, device statuses, malformed replies, transfer
// failures and the pacing of stall retries.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/frame.h"
#include "recording_os.h"
#include "sim/camera.h"
#include "sim/tests/golden.h"
#include "sim/wire.h"
#include "sim_fixture.h"

namespace kvz::testing {
namespace {

using sim::testing::golden_vectors;
using sim::testing::hex;

// Builds two requests and compares their hex with named golden vectors, then checks the length
// fields of the write.
TEST(ControlFrame, RequestsEqualTheGoldenVectors) {
  const auto golden = golden_vectors();
  // Third argument 6 is the parameter that the exposure tests key their firmware faults on; a read
  // carries no payload.
  EXPECT_EQ(hex(build_control_request(kControlRead, 1, 6, {})), golden.at("zolp_read_exposure_seq1"));
  // The 16-byte depth-filter payload holds three floats at offsets 0, 4 and 8 and a u16 at 12.
  // Bytes 14 and 15 stay zero.
  std::uint8_t payload[16] = {};
  store_f32(payload, 0.5f);
  store_f32(payload + 4, 200.0f);
  store_f32(payload + 8, 5000.0f);
  store_u16(payload + 12, 32);
  const auto write = build_control_request(kControlWrite, 7, 5, payload);
  EXPECT_EQ(hex(write), golden.at("zolp_write_depth_filter_seq7"));
  // 48 = a 28-byte header + 16 payload bytes + a 4-byte check word at offset 44.
  EXPECT_EQ(write.size(), 48u);
  // The u16 at offset 20 is the payload length (16) and the u16 at 22 is the whole frame length
  // (48).
  EXPECT_EQ(load_u16(&write[20]), 16u);
  EXPECT_EQ(load_u16(&write[22]), 48u);
}

// Reads two hex digits at a time; a trailing odd digit is dropped by the i + 1 bound. std::stoul
// throws on a pair that is not hex.
std::vector<std::uint8_t> from_hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Starts from the golden capabilities reply with sequence 2 and parameter 1, then spoils one field
// at a time.
TEST(ControlFrame, CheckAcceptsOnlyWholeConsistentFrames) {
  const std::vector<std::uint8_t> reply = from_hex(golden_vectors().at("zolp_reply_capabilities_seq2"));
  ASSERT_TRUE(check_vendor_control_frame(reply.data(), reply.size()));
  // reply_matches takes operation, sequence and parameter; each of the three calls below changes
  // exactly one of them.
  EXPECT_TRUE(reply_matches(reply.data(), reply.size(), kControlRead, 2, 1));
  EXPECT_FALSE(reply_matches(reply.data(), reply.size(), kControlRead, 3, 1));
  EXPECT_FALSE(reply_matches(reply.data(), reply.size(), kControlRead, 2, 2));
  EXPECT_FALSE(reply_matches(reply.data(), reply.size(), kControlWrite, 2, 1));

  struct Spoil {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> change;
  };
  // Offset 28 is the first payload byte, so flipping it shows that the check word covers the
  // payload. 31 bytes is shorter than header plus check word.
  const std::vector<Spoil> spoils = {
      {"one payload byte", [](auto& f) { f[28] ^= 1; }},
      {"magic", [](auto& f) { f[0] = 'X'; }},
      {"version", [](auto& f) { f[4] = 2; }},
      {"header size", [](auto& f) { f[6] = 27; }},
      {"one byte short", [](auto& f) { f.pop_back(); }},
      {"one byte more", [](auto& f) { f.push_back(0); }},
      {"payload length", [](auto& f) { f[20] = 7; }},
      {"total length", [](auto& f) { f[22] = 41; }},
      {"only 31 bytes", [](auto& f) { f.resize(31); }},
      {"check word", [](auto& f) { f.back() ^= 0x80; }},
  };
  for (const Spoil& spoil : spoils) {
    SCOPED_TRACE(spoil.name);
    // Every spoil edits a fresh copy of the good reply, so each rejection comes from one change
    // only.
    std::vector<std::uint8_t> frame = reply;
    spoil.change(frame);
    EXPECT_FALSE(check_vendor_control_frame(frame.data(), frame.size()));
  }
  // An empty null buffer is rejected rather than read.
  EXPECT_FALSE(check_vendor_control_frame(nullptr, 0));
}

// Fixture that plugs one camera from an edited default config and keeps its id for later changes.
class ControlTest : public SimCamera {
protected:
  // A camera with `change` applied, opened through a fresh context.
  DevicePtr camera_with(const std::function<void(sim::CameraConfig&)>& change) {
    // Starts from the default camera so only the caller's edit differs.
    sim::CameraConfig config = sim::default_camera();
    change(config);
    camera_ = world.plug(config);
    // open_only_device is called after the plug, so the probe runs against the edited camera.
    return open_only_device();
  }
  // Knobs that spoil control only after enumeration's probe ran cleanly.
  void update(const std::function<void(sim::CameraConfig&)>& change) { world.update(camera_, change); }

  // Id of the camera most recently plugged by camera_with; update() and world.usb_node() use it.
  sim::CameraId camera_;
};

// Each row maps a device status code to the SDK status number and message. Codes 1 and 2 mean
// unsupported, 3 to 5 rejected, 6 busy and 7 failed. 8, 9 and 65535 all fall into the
// unknown-status case.
TEST_F(ControlTest, EveryDeviceStatusHasItsStatusAndText) {
  DevicePtr device = camera_with([](sim::CameraConfig&) {});
  struct Row {
    std::uint16_t device_status;
    kvz_status status;
    std::string text;
  };
  const std::string name = "runtime exposure control";
  const std::vector<Row> rows = {
      {1, 3, "device firmware does not support " + name}, {2, 3, "device firmware does not support " + name},
      {3, 1, "device rejected " + name + " request"},      {4, 1, "device rejected " + name + " request"},
      {5, 1, "device rejected " + name + " request"},      {6, 4, "device is busy (not ready for " + name + ")"},
      {7, 9, "device failed while handling " + name},      {8, 7, "device returned an unknown " + name + " control status"},
      {9, 7, "device returned an unknown " + name + " control status"},
      {65535, 7, "device returned an unknown " + name + " control status"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.device_status);
    // Only parameter 6 gets the status, so the probe's capability request has already passed and
    // only the exposure read fails.
    update([&](sim::CameraConfig& c) { c.firmware.status_for[6] = row.device_status; });
    auto exposure = blank_record<kvz_exposure_config>();
    EXPECT_TRUE(fails_with(kvz_device_get_exposure_config(device.get(), &exposure), row.status, row.text));
  }
  // The status map is replaced, not merged. Parameter 5 (depth filter) answers 6 (busy) and
  // parameter 8 answers an unknown 9, which the illumination getter reports.
  update([&](sim::CameraConfig& c) { c.firmware.status_for = {{5, 6}, {8, 9}}; });
  auto filter = blank_record<kvz_depth_filter_config>();
  filter.confidence_threshold = 0.5f;
  EXPECT_TRUE(fails_with(kvz_device_set_depth_filter_config(device.get(), &filter), KVZ_STATUS_BUSY,
                         "device is busy (not ready for runtime depth filter control)"));
  auto illumination = blank_record<kvz_illumination_config>();
  EXPECT_TRUE(fails_with(kvz_device_get_illumination(device.get(), &illumination), KVZ_STATUS_PROTOCOL_ERROR,
                         "device returned an unknown illumination control control status"));
}

TEST_F(ControlTest, MalformedRepliesAreProtocolErrors) {
  DevicePtr device = camera_with([](sim::CameraConfig&) {});
  const std::string malformed = "device returned malformed runtime exposure control control response";
  // Four faults break the frame or its match with the request and share one message. A wrong
  // payload length passes the frame check but fails the exposure record's own size check, so it
  // has its own text.
  const std::vector<std::pair<sim::ReplyFault, std::string>> faults = {
      {sim::ReplyFault::short_31_bytes, malformed},
      {sim::ReplyFault::wrong_sequence, malformed},
      {sim::ReplyFault::wrong_parameter, malformed},
      {sim::ReplyFault::bad_check, malformed},
      {sim::ReplyFault::wrong_payload_length, "device returned invalid exposure configuration response"},
  };
  for (const auto& [fault, text] : faults) {
    SCOPED_TRACE(text);
    update([&](sim::CameraConfig& c) { c.firmware.reply_fault[6] = fault; });
    auto exposure = blank_record<kvz_exposure_config>();
    EXPECT_TRUE(fails_with(kvz_device_get_exposure_config(device.get(), &exposure), KVZ_STATUS_PROTOCOL_ERROR, text));
  }
}

TEST_F(ControlTest, TransferFailuresMapToStatuses) {
  DevicePtr device = camera_with([](sim::CameraConfig&) {});
  // Each row sets one transport knob. The status and the errno text of the failed step form the
  // expected message.
  struct Row {
    std::string name;
    std::function<void(sim::ControlKnobs&)> knob;
    kvz_status status;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"not supported", [](auto& k) { k.error = ENOTTY; }, 3, "vendor-control write failed: Inappropriate ioctl for device"},
      {"timed out", [](auto& k) { k.error = ETIMEDOUT; }, 5, "vendor-control write failed: Connection timed out"},
      {"protocol", [](auto& k) { k.error = EPROTO; }, 7, "vendor-control write failed: Protocol error"},
      {"i/o", [](auto& k) { k.error = EIO; }, 6, "vendor-control write failed: Input/output error"},
      {"short send", [](auto& k) { k.short_out = true; }, 7, "vendor-control write failed: Protocol error"},
      {"gone after the send", [](auto& k) { k.gone_after_send = true; }, 6,
       "vendor-control response failed: No such device"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    update([&](sim::CameraConfig& c) {
      // Clears every control knob left by the previous row before applying this row's knob.
      c.control = {};
      row.knob(c.control);
    });
    // The clock read stands in for any control request here.
    auto clock = blank_record<kvz_device_clock>();
    EXPECT_TRUE(fails_with(kvz_device_get_clock(device.get(), &clock), row.status, row.text));
  }
  // When the control node cannot be opened, the message names the node path, which the world gives
  // for this camera.
  update([&](sim::CameraConfig& c) {
    c.control = {};
    c.control.open_error = ENOENT;
  });
  auto clock = blank_record<kvz_device_clock>();
  EXPECT_TRUE(fails_with(kvz_device_get_clock(device.get(), &clock), KVZ_STATUS_IO_ERROR,
                         "cannot open device control " + world.usb_node(camera_) + ": No such file or directory"));
}

// Runs twice: 19 stalls leave the 20th attempt to succeed, while 20 stalls use up all 20 attempts
// and end in EPIPE.
TEST_F(ControlTest, StalledSendsAreRetriedTwentyTimesFiveMillisecondsApart) {
  auto exposure = blank_record<kvz_exposure_config>();
  exposure.ae_enabled = 0;
  exposure.shutter_us = 1000;
  // All values are inside the setter's ranges (shutter 30..28000, gains from 100), so validation
  // does not stop the call.
  exposure.again_x100 = exposure.dgain_x100 = exposure.ispgain_x100 = 100;
  for (unsigned stalls : {19u, 20u}) {
    SCOPED_TRACE(stalls);
    // The probe's single capability send is the first one stalled.
    DevicePtr device = camera_with([&](sim::CameraConfig& c) { c.control.stall_first_sends = 1 + stalls; });
    RecordingOs recording;
    const kvz_status status = kvz_device_set_exposure_config(device.get(), &exposure);
    const std::vector<SentRequest> sent = recording.sent();
    // 20 sends in both cases: 19 stalls plus one success, or 20 stalls and no 21st try.
    ASSERT_EQ(sent.size(), 20u);
    for (size_t i = 1; i < sent.size(); ++i) {
      // Uses the monotonic time that RecordingOs took at each send: 5'000'000 ns is 5 ms.
      EXPECT_GE(sent[i].at_ns - sent[i - 1].at_ns, 5'000'000) << "attempt " << i + 1;
      EXPECT_EQ(sent[i].bytes, sent[0].bytes) << "a retry resends the same frame";
    }
    if (stalls == 19) EXPECT_EQ(status, KVZ_STATUS_OK) << kvz_get_last_error();
    else EXPECT_TRUE(fails_with(status, KVZ_STATUS_UNSUPPORTED, "vendor-control write failed: Broken pipe"));
    // Closes the device before unplugging, so the next pass plugs and probes a fresh camera with
    // its own stall count.
    device.reset();
    world.unplug(camera_);
  }
}

TEST_F(ControlTest, WritesSendTheGoldenLayoutWithReservedFieldsZero) {
  DevicePtr device = camera_with([](sim::CameraConfig&) {});
  // The same values as the golden depth-filter payload, so only the sequence and check word can
  // differ.
  auto filter = blank_record<kvz_depth_filter_config>();
  filter.confidence_threshold = 0.5f;
  filter.minimum_depth_mm = 200.0f;
  filter.maximum_depth_mm = 5000.0f;
  filter.spatial_filter_delta_q4 = 32;
  RecordingOs recording;
  ASSERT_EQ(kvz_device_set_depth_filter_config(device.get(), &filter), KVZ_STATUS_OK) << kvz_get_last_error();
  const std::vector<SentRequest> sent = recording.sent();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<std::uint8_t> golden = from_hex(golden_vectors().at("zolp_write_depth_filter_seq7"));
  std::vector<std::uint8_t> bytes = sent[0].bytes;
  ASSERT_EQ(bytes.size(), golden.size());
  // The live request's sequence comes from the shared counter, which never hands out 0, so it may
  // differ from the golden 7.
  EXPECT_NE(load_u32(&bytes[12]), 0u);
  // Apart from its own sequence number and so its check word, the request is the golden one.
  std::memcpy(&bytes[12], &golden[12], 4);
  // The check word at offset 44 is FNV-1a 32 over the first 44 bytes, computed on the bytes as
  // sent.
  EXPECT_EQ(sim::fnv1a32(std::span(sent[0].bytes).first(44)), load_u32(&sent[0].bytes[44]));
  // Drops the check word before the comparison, because it was computed over the live sequence
  // number that was just overwritten.
  bytes.resize(44);
  EXPECT_EQ(hex(bytes), hex(std::span(golden).first(44)));
}

}  // namespace
}  // namespace kvz::testing
