// The ten device-settings functions: round trips through the simulated
// firmware, argument validation, read-back rules, and cameras without a
// Depth16 profile.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "context/context.h"
#include "control/frame.h"
#include "control/odometry.h"
#include "control/settings.h"
#include "recording_os.h"
#include "sim/camera.h"
#include "sim/zolp.h"
#include "sim_fixture.h"

namespace kvz::testing {
namespace {

// Invalid float used by setter and read-back cases.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Invalid float used for the maximum depth and an IMU value.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Plugs the default camera and opens it before each test, keeping the id so firmware settings can
// be edited and read between calls.
class SettingsTest : public SimCamera {
protected:
  void SetUp() override {
    camera_ = world.plug_default_camera();
    device_ = open_only_device();
  }
  // Closes the device before the base fixture tears the world down.
  void TearDown() override {
    device_.reset();
    SimCamera::TearDown();
  }
  // Edits only the firmware's stored settings of the plugged camera.
  void firmware(const std::function<void(sim::FirmwareSettings&)>& change) {
    world.update(camera_, [&](sim::CameraConfig& c) { change(c.firmware.settings); });
  }
  // A copy of the firmware's current settings, used to see what a write stored.
  sim::FirmwareSettings settings() const { return world.config(camera_).firmware.settings; }

  sim::CameraId camera_;
  DevicePtr device_;
};

// A valid manual exposure. AE is off, so a setpoint of 0 is allowed, and every other field is
// inside the ranges listed in the refusal message.
kvz_exposure_config manual_exposure() {
  auto e = blank_record<kvz_exposure_config>();
  e.ae_enabled = 0;
  e.ae_setpoint = 0;
  e.shutter_us = 1000;
  e.again_x100 = 150;
  e.dgain_x100 = 200;
  e.ispgain_x100 = 300;
  return e;
}

// A filter record with the given thresholds. The q4 delta is set to 0xFFFF to show that it is
// passed through unchecked.
kvz_depth_filter_config filter_of(float confidence, float minimum, float maximum) {
  auto f = blank_record<kvz_depth_filter_config>();
  f.confidence_threshold = confidence;
  f.minimum_depth_mm = minimum;
  f.maximum_depth_mm = maximum;
  f.spatial_filter_delta_q4 = 0xFFFF;  // passed on unchecked
  return f;
}

TEST_F(SettingsTest, RoundTripsThroughTheFirmware) {
  kvz_device* d = device_.get();
  auto filter = blank_record<kvz_depth_filter_config>();
  ASSERT_EQ(kvz_device_get_depth_filter_config(d, &filter), KVZ_STATUS_OK) << kvz_get_last_error();
  // The default firmware answers 0.5 confidence, 200 to 5000 mm and a delta of 32.
  EXPECT_EQ(std::tie(filter.confidence_threshold, filter.minimum_depth_mm, filter.maximum_depth_mm,
                     filter.spatial_filter_delta_q4),
            std::make_tuple(0.5f, 200.0f, 5000.0f, uint16_t{32}));
  // A minimum of 0 mm is accepted; the delta goes out as 0xFFFF and must come back unchanged.
  const kvz_depth_filter_config wanted = filter_of(0.25f, 0.0f, 3000.0f);
  ASSERT_EQ(kvz_device_set_depth_filter_config(d, &wanted), KVZ_STATUS_OK) << kvz_get_last_error();
  ASSERT_EQ(kvz_device_get_depth_filter_config(d, &filter), KVZ_STATUS_OK);
  EXPECT_EQ(std::tie(filter.confidence_threshold, filter.minimum_depth_mm, filter.maximum_depth_mm,
                     filter.spatial_filter_delta_q4),
            std::make_tuple(0.25f, 0.0f, 3000.0f, uint16_t{0xFFFF}));

  const kvz_exposure_config manual = manual_exposure();
  ASSERT_EQ(kvz_device_set_exposure_config(d, &manual), KVZ_STATUS_OK) << kvz_get_last_error();
  auto exposure = blank_record<kvz_exposure_config>();
  ASSERT_EQ(kvz_device_get_exposure_config(d, &exposure), KVZ_STATUS_OK);
  // Compares whole records, header fields included, so the getter must rebuild exactly what was
  // set.
  EXPECT_EQ(std::memcmp(&exposure, &manual, sizeof exposure), 0);

  auto firmware = blank_record<kvz_firmware_info>();
  ASSERT_EQ(kvz_device_get_firmware_info(d, &firmware), KVZ_STATUS_OK);
  EXPECT_EQ(std::memcmp(firmware.reply_bytes_0_15, "1.4.2", 5), 0);

  auto clock = blank_record<kvz_device_clock>();
  ASSERT_EQ(kvz_device_get_clock(d, &clock), KVZ_STATUS_OK);
  // The clock reply's first u32 is passed through as raw bytes.
  EXPECT_EQ(load_u32(clock.reply_bytes), 0x12345678u);
  // The host timestamps bracket the request, so before is positive and never after after.
  EXPECT_GT(clock.host_before_ns, 0);
  EXPECT_LE(clock.host_before_ns, clock.host_after_ns);

  auto temperature = blank_record<kvz_soc_temperature>();
  ASSERT_EQ(kvz_device_get_soc_temperature(d, &temperature), KVZ_STATUS_OK);
  EXPECT_FLOAT_EQ(temperature.degrees_celsius, 48.5f);

  auto imu = blank_record<kvz_imu_sample>();
  ASSERT_EQ(kvz_device_get_imu_sample(d, &imu), KVZ_STATUS_OK);
  EXPECT_FLOAT_EQ(imu.values[1], -9.81f);

  auto illumination = blank_record<kvz_illumination_config>();
  ASSERT_EQ(kvz_device_get_illumination(d, &illumination), KVZ_STATUS_OK);
  // The default switches are (1, 0). Setting (0, 1) is then checked against the firmware's own
  // state, not only through the getter.
  EXPECT_EQ(illumination.switches[0], 1);
  EXPECT_EQ(illumination.switches[1], 0);
  auto flip = blank_record<kvz_illumination_config>();
  flip.switches[1] = 1;
  ASSERT_EQ(kvz_device_set_illumination(d, &flip), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_EQ(settings().illumination[0], 0);
  EXPECT_EQ(settings().illumination[1], 1);
}

TEST_F(SettingsTest, SettersRefuseInvalidRecordsBeforeTalkingToTheCamera) {
  kvz_device* d = device_.get();
  const std::string filter_text = "depth filter configuration is invalid";
  const std::string exposure_text =
      "exposure configuration is invalid: ae_enabled 0/1, shutter 30..28000 us, again 100..198, dgain 100..800, "
      "ispgain 100..1600, setpoint 1..254 when AE is on";
  // Pins the exact length of the message, so a change to its range list is noticed.
  ASSERT_EQ(exposure_text.size(), 153u);
  const std::string illumination_text = "illumination request is null, malformed, or has a switch outside 0/1";

  std::vector<std::pair<std::string, kvz_depth_filter_config>> filters = {
      {"confidence above 1", filter_of(1.01f, 0, 0)}, {"confidence below 0", filter_of(-0.01f, 0, 0)},
      {"confidence NaN", filter_of(kNaN, 0, 0)},      {"minimum negative", filter_of(0.5f, -1, 0)},
      {"maximum infinite", filter_of(0.5f, 0, kInf)}, {"maximum NaN", filter_of(0.5f, 0, kNaN)},
      {"minimum above maximum", filter_of(0.5f, 800, 500)},
  };
  // Header cases: a set reserved field, ABI version 2 and a 23-byte record are each refused with
  // the same message.
  filters.push_back({"reserved set", filter_of(0.5f, 0, 0)});
  filters.back().second.reserved = 1;
  filters.push_back({"old ABI", filter_of(0.5f, 0, 0)});
  filters.back().second.abi_version = 2;
  filters.push_back({"small record", filter_of(0.5f, 0, 0)});
  filters.back().second.struct_size = 23;

  std::vector<std::pair<std::string, kvz_exposure_config>> exposures;
  // Each case starts from the valid manual exposure and breaks one field.
  const auto exposure_with = [&](std::string name, std::function<void(kvz_exposure_config&)> change) {
    kvz_exposure_config e = manual_exposure();
    change(e);
    exposures.push_back({std::move(name), e});
  };
  exposure_with("ae 2", [](auto& e) { e.ae_enabled = 2; });
  exposure_with("shutter 29", [](auto& e) { e.shutter_us = 29; });
  exposure_with("shutter 28001", [](auto& e) { e.shutter_us = 28001; });
  exposure_with("again 99", [](auto& e) { e.again_x100 = 99; });
  exposure_with("again 199", [](auto& e) { e.again_x100 = 199; });
  exposure_with("dgain 801", [](auto& e) { e.dgain_x100 = 801; });
  exposure_with("ispgain 1601", [](auto& e) { e.ispgain_x100 = 1601; });
  exposure_with("reserved0", [](auto& e) { e.reserved0 = 1; });
  exposure_with("reserved1", [](auto& e) { e.reserved1 = 1; });
  // The setpoint range 1..254 applies only while AE is on.
  exposure_with("AE on, setpoint 0", [](auto& e) { e.ae_enabled = 1, e.ae_setpoint = 0; });
  exposure_with("AE on, setpoint 255", [](auto& e) { e.ae_enabled = 1, e.ae_setpoint = 255; });
  exposure_with("small record", [](auto& e) { e.struct_size = 16; });

  std::vector<RefusedCall> calls;
  // f = f copies the record into the lambda, so the call holds its own record after the loop moves
  // on.
  for (const auto& [name, f] : filters)
    calls.push_back({name, [d, f = f] { return kvz_device_set_depth_filter_config(d, &f); }, 1, filter_text});
  calls.push_back({"filter null", [d] { return kvz_device_set_depth_filter_config(d, nullptr); }, 1, filter_text});
  for (const auto& [name, e] : exposures)
    calls.push_back({name, [d, e = e] { return kvz_device_set_exposure_config(d, &e); }, 1, exposure_text});
  // A null device is refused with the exposure message, the same one an invalid record gets.
  calls.push_back({"exposure on null device", [] {
                     const kvz_exposure_config e = manual_exposure();
                     return kvz_device_set_exposure_config(nullptr, &e);
                   }, 1, exposure_text});
  // Three illumination records: switch 0 at 2, switch 1 at 2, and reserved set to 1.
  for (auto [a, b, reserved] : {std::tuple{2, 0, 0}, std::tuple{0, 2, 0}, std::tuple{0, 0, 1}}) {
    auto il = blank_record<kvz_illumination_config>();
    il.switches[0] = static_cast<uint8_t>(a), il.switches[1] = static_cast<uint8_t>(b);
    il.reserved = static_cast<uint16_t>(reserved);
    calls.push_back({"illumination", [d, il] { return kvz_device_set_illumination(d, &il); }, 1, illumination_text});
  }
  calls.push_back({"illumination null", [d] { return kvz_device_set_illumination(d, nullptr); }, 1, illumination_text});

  // The recorder is made before any refused call, so an empty list proves that no refusal reached
  // the camera.
  RecordingOs recording;
  expect_all_refused(calls);
  EXPECT_TRUE(recording.sent().empty());

  // The edges that are valid.
  kvz_exposure_config edge = manual_exposure();
  // Lower shutter edge 30 and the upper gain edges 198, 800 and 1600 are all accepted.
  edge.shutter_us = 30, edge.again_x100 = 198, edge.dgain_x100 = 800, edge.ispgain_x100 = 1600;
  EXPECT_EQ(kvz_device_set_exposure_config(d, &edge), KVZ_STATUS_OK) << kvz_get_last_error();
  // AE on with setpoint 254 and the upper shutter edge 28000 is accepted.
  edge.ae_enabled = 1, edge.ae_setpoint = 254, edge.shutter_us = 28000;
  EXPECT_EQ(kvz_device_set_exposure_config(d, &edge), KVZ_STATUS_OK) << kvz_get_last_error();
  // Confidence of exactly 1.0 is accepted; the maximum of 0 is explained above.
  const kvz_depth_filter_config only_minimum = filter_of(1.0f, 800, 0);
  EXPECT_EQ(kvz_device_set_depth_filter_config(d, &only_minimum), KVZ_STATUS_OK) << kvz_get_last_error();
}

// Each getter refuses a null, too small or wrong-ABI output record, or a null device, with status
// 1 and its own message.
TEST_F(SettingsTest, GettersCheckTheirRecordFirst) {
  kvz_device* d = device_.get();
  auto small_filter = blank_record<kvz_depth_filter_config>();
  small_filter.struct_size = 23;
  auto small_clock = blank_record<kvz_device_clock>();
  small_clock.abi_version = 0;
  auto illumination = blank_record<kvz_illumination_config>();
  expect_all_refused({
      {"filter", [&] { return kvz_device_get_depth_filter_config(d, &small_filter); }, 1,
       "depth filter config output is null, too small, or uses an unsupported ABI version"},
      {"exposure", [&] { return kvz_device_get_exposure_config(d, nullptr); }, 1,
       "exposure config output is null, too small, or uses an unsupported ABI version"},
      {"firmware", [&] { return kvz_device_get_firmware_info(d, nullptr); }, 1,
       "firmware info output is null, too small, or uses an unsupported ABI version"},
      {"clock", [&] { return kvz_device_get_clock(d, &small_clock); }, 1,
       "device clock output is null, too small, or uses an unsupported ABI version"},
      {"temperature", [&] { return kvz_device_get_soc_temperature(d, nullptr); }, 1,
       "temperature output is null, too small, or uses an unsupported ABI version"},
      {"imu", [&] { return kvz_device_get_imu_sample(d, nullptr); }, 1,
       "IMU sample output is null, too small, or uses an unsupported ABI version"},
      {"illumination on null device", [&] { return kvz_device_get_illumination(nullptr, &illumination); }, 1,
       "illumination output is null, too small, or uses an unsupported ABI version"},
  });
}

// A read-back the firmware serves and what the getter makes of it.
struct ReadBack {
  // Label shown by SCOPED_TRACE.
  std::string name;
  // Edit to the firmware settings the getter will read.
  std::function<void(sim::FirmwareSettings&)> change;
  // Getter that makes the request and returns only the status.
  std::function<kvz_status(kvz_device*)> get;
  std::string failure;  // empty: accepted
};

// Each helper passes a fresh blank record, so only the returned status is checked.
kvz_status get_filter(kvz_device* d) {
  auto r = blank_record<kvz_depth_filter_config>();
  return kvz_device_get_depth_filter_config(d, &r);
}
kvz_status get_exposure(kvz_device* d) {
  auto r = blank_record<kvz_exposure_config>();
  return kvz_device_get_exposure_config(d, &r);
}
kvz_status get_temperature(kvz_device* d) {
  auto r = blank_record<kvz_soc_temperature>();
  return kvz_device_get_soc_temperature(d, &r);
}
kvz_status get_imu(kvz_device* d) {
  auto r = blank_record<kvz_imu_sample>();
  return kvz_device_get_imu_sample(d, &r);
}
kvz_status get_illumination(kvz_device* d) {
  auto r = blank_record<kvz_illumination_config>();
  return kvz_device_get_illumination(d, &r);
}

TEST_F(SettingsTest, ReadBackRules) {
  const std::string bad_filter = "device returned semantically invalid depth-filter configuration";
  const std::string bad_exposure = "device returned semantically invalid exposure configuration";
  const std::string hot = "device returned an out-of-range SoC temperature";
  // Read-back is looser than the setter: shutter 50000 and a minimum of 800 with maximum 0 are
  // accepted. Temperatures from -100 to 250 pass, but 250.5 and NaN do not.
  const std::vector<ReadBack> cases = {
      {"minimum 800, maximum 500", [](auto& s) { s.minimum_depth_mm = 800, s.maximum_depth_mm = 500; }, get_filter, bad_filter},
      {"minimum 800, maximum 0", [](auto& s) { s.minimum_depth_mm = 800, s.maximum_depth_mm = 0; }, get_filter, ""},
      {"confidence 1.5", [](auto& s) { s.confidence_threshold = 1.5f; }, get_filter, bad_filter},
      {"confidence NaN", [](auto& s) { s.confidence_threshold = kNaN; }, get_filter, bad_filter},
      {"depth reserved set", [](auto& s) { s.depth_filter_reserved = 1; }, get_filter, bad_filter},
      {"ae 2", [](auto& s) { s.ae_enabled = 2; }, get_exposure, bad_exposure},
      {"shutter 0", [](auto& s) { s.shutter_us = 0; }, get_exposure, bad_exposure},
      {"again 0", [](auto& s) { s.again_x100 = 0; }, get_exposure, bad_exposure},
      {"shutter 50000", [](auto& s) { s.shutter_us = 50000; }, get_exposure, ""},
      {"250 degrees", [](auto& s) { s.soc_temperature_c = 250.0f; }, get_temperature, ""},
      {"250.5 degrees", [](auto& s) { s.soc_temperature_c = 250.5f; }, get_temperature, hot},
      {"-100 degrees", [](auto& s) { s.soc_temperature_c = -100.0f; }, get_temperature, ""},
      {"NaN degrees", [](auto& s) { s.soc_temperature_c = kNaN; }, get_temperature, hot},
      {"infinite IMU value", [](auto& s) { s.imu[5] = kInf; }, get_imu, "device returned a non-finite IMU sample"},
      {"switch 2", [](auto& s) { s.illumination[1] = 2; }, get_illumination,
       "device returned a semantically invalid illumination configuration"},
  };
  // Taken once, before any case runs; each case starts again from these values, so one case's edit
  // does not carry into the next.
  const sim::FirmwareSettings defaults = settings();
  for (const ReadBack& c : cases) {
    SCOPED_TRACE(c.name);
    firmware([&](sim::FirmwareSettings& s) {
      s = defaults;
      c.change(s);
    });
    const kvz_status status = c.get(device_.get());
    if (c.failure.empty()) EXPECT_EQ(status, KVZ_STATUS_OK) << kvz_get_last_error();
    else EXPECT_TRUE(fails_with(status, KVZ_STATUS_PROTOCOL_ERROR, c.failure));
  }
}

TEST_F(SettingsTest, IlluminationReadBackMustMatch) {
  // The firmware keeps its illumination levels whatever is written, so the setter's read-back sees
  // (1, 0).
  world.update(camera_, [](sim::CameraConfig& c) { c.firmware.illumination_ignores_writes = true; });
  auto request = blank_record<kvz_illumination_config>();
  request.switches[0] = 1;
  request.switches[1] = 1;  // the firmware keeps (1, 0)
  EXPECT_TRUE(fails_with(kvz_device_set_illumination(device_.get(), &request), KVZ_STATUS_PROTOCOL_ERROR,
                         "device illumination readback does not match the requested levels"));
}

// Calls the internal setters on the first profile, which the public setters' reserved-field checks
// do not guard, and shows that nonzero reserved fields still go out as zero.
TEST_F(SettingsTest, EngineWritesSendZerosForReservedFields) {
  kvz_exposure_config exposure = manual_exposure();
  exposure.reserved0 = 0xAAAA;
  exposure.reserved1 = 0x5555;
  kvz_depth_filter_config filter = filter_of(0.5f, 0, 0);
  filter.reserved = 0x1234;
  kvz_illumination_config illumination = blank_record<kvz_illumination_config>();
  illumination.reserved = 0xFFFF;
  // The device's first profile record, passed to the internal calls.
  const ProfileRecord& profile = device_->record.profiles.front();
  RecordingOs recording;
  ASSERT_EQ(set_exposure(profile, exposure), KVZ_STATUS_OK) << kvz_get_last_error();
  ASSERT_EQ(set_depth_filter(profile, filter), KVZ_STATUS_OK) << kvz_get_last_error();
  ASSERT_EQ(set_illumination(profile, illumination), KVZ_STATUS_OK) << kvz_get_last_error();
  const std::vector<SentRequest> sent = recording.sent();
  // The illumination write is a 36-byte frame (28 header + 4 payload + 4 check) and its read-back
  // a bare 32-byte read. Payload offsets start at 28.
  ASSERT_EQ(sent.size(), 4u);  // the illumination write is read back
  // The exposure payload's reserved fields sit at payload offsets 2 and 14.
  EXPECT_EQ(load_u16(&sent[0].bytes[28 + 2]), 0u);
  EXPECT_EQ(load_u16(&sent[0].bytes[28 + 14]), 0u);
  // The depth-filter payload's reserved field sits at payload offset 14, after the delta at 12.
  EXPECT_EQ(load_u16(&sent[1].bytes[28 + 14]), 0u);
  EXPECT_EQ(load_u16(&sent[2].bytes[28 + 2]), 0u);
  EXPECT_EQ(sent[2].bytes.size(), 36u);
  EXPECT_EQ(sent[3].bytes.size(), 32u);
}

// Reads the 128-byte snapshot in chunks, with tracking on and then off, and compares it with the
// firmware's own snapshot bytes.
TEST_F(SettingsTest, OdometrySnapshotIsReadWholeOrNotAtAll) {
  const ProfileRecord& profile = device_->record.profiles.front();
  for (bool tracking : {true, false}) {
    SCOPED_TRACE(tracking);
    world.update(camera_, [&](sim::CameraConfig& c) { c.firmware.odometry_tracking = tracking; });
    OdometrySnapshot snapshot{};
    RecordingOs recording;
    ASSERT_EQ(get_odometry(profile, snapshot), KVZ_STATUS_OK) << kvz_get_last_error();
    const std::vector<std::uint8_t> expected = sim::odometry_snapshot(world.config(camera_));
    ASSERT_EQ(expected.size(), sizeof snapshot.bytes);
    EXPECT_EQ(std::memcmp(snapshot.bytes, expected.data(), expected.size()), 0);
    const std::vector<SentRequest> sent = recording.sent();
    ASSERT_EQ(sent.size(), 7u);  // six chunks of 20 bytes and one of 8
    // The u16 at payload offset 4 is the chunk's start offset: 0, 20, up to 120.
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(load_u16(&sent[i].bytes[28 + 4]), 20 * i);
  }
  struct Spoil {
    std::string name;
    std::function<void(sim::CameraConfig&)> change;
    kvz_status status;
    std::string text;
  };
  // Parameter 10 is the odometry parameter for faults and statuses. A malformed chunk reply and a
  // snapshot that changes mid-read both end as the same protocol error, while busy keeps its own
  // status 4.
  const std::vector<Spoil> spoils = {
      // The firmware counts chunks over its life: the two reads above took 14.
      {"snapshot replaced mid-read", [](auto& c) { c.firmware.snapshot_id_changes_after = 14 + 3; }, 7,
       "incomplete or mixed USB odometry snapshot"},
      {"malformed chunk reply", [](auto& c) { c.firmware.reply_fault[10] = sim::ReplyFault::bad_check; }, 7,
       "incomplete or mixed USB odometry snapshot"},
      {"busy", [](auto& c) { c.firmware.status_for[10] = 6; }, 4, "device is busy (not ready for VIO odometry)"},
  };
  for (const Spoil& spoil : spoils) {
    SCOPED_TRACE(spoil.name);
    // Clears the previous spoil's knobs, so only this spoil's change is active.
    world.update(camera_, [&](sim::CameraConfig& c) {
      c.firmware.snapshot_id_changes_after = 0;
      c.firmware.reply_fault.clear();
      c.firmware.status_for.clear();
      spoil.change(c);
    });
    OdometrySnapshot snapshot{};
    EXPECT_TRUE(fails_with(get_odometry(profile, snapshot), spoil.status, spoil.text));
  }
}

// Checks that each rule of the snapshot validator rejects a snapshot on its own.
TEST(OdometrySnapshotRules, EveryRuleIsChecked) {
  sim::CameraConfig config = sim::default_camera();
  const std::vector<std::uint8_t> good = sim::odometry_snapshot(config);
  std::uint8_t bytes[kOdometrySnapshotSize];
  // Rewrites the check word at 124 as FNV-1a over the first 124 bytes, so each spoil is caught by
  // its own rule and not by a stale check word.
  const auto reseal = [&] { store_u32(bytes + 124, fnv1a32(bytes, 124)); };
  std::memcpy(bytes, good.data(), sizeof bytes);
  ASSERT_TRUE(odometry_snapshot_valid(bytes));
  struct Spoil {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Spoil> spoils = {
      {"magic", [&] { bytes[0] = 'X'; }},
      {"version", [&] { bytes[4] = 2; }},
      {"id zero", [&] { std::memset(bytes + 8, 0, 8); }},
      {"unknown flag", [&] { bytes[32] |= 8; }},
      {"tracking without bit 0", [&] { bytes[32] = 2; }},
      {"state 5", [&] { store_u32(bytes + 36, 5); }},
      {"reserved word", [&] { bytes[44] = 1; }},
      {"quaternion not unit", [&] { store_u32(bytes + 72 + 4, 0x40000000); }},
      {"lower-case serial", [&] { bytes[110] = 'a'; }},
      {"serial not terminated", [&] { bytes[123] = 'A'; }},
  };
  for (const Spoil& spoil : spoils) {
    SCOPED_TRACE(spoil.name);
    std::memcpy(bytes, good.data(), sizeof bytes);
    spoil.change();
    reseal();
    EXPECT_FALSE(odometry_snapshot_valid(bytes));
  }
  // The last case flips the check word without resealing, so only the check word is wrong.
  std::memcpy(bytes, good.data(), sizeof bytes);
  bytes[124] ^= 1;
  EXPECT_FALSE(odometry_snapshot_valid(bytes));
}

using NoDepthTest = SimCamera;

// The depth function offers only an MJPG format, so the device has no Depth16 profile. All ten
// settings calls return 3, each naming its own control, and none sends a request.
TEST_F(NoDepthTest, EverySettingIsUnsupportedWithoutADepth16Profile) {
  sim::CameraConfig config = sim::default_camera();
  sim::find_function(config, 0)->formats = {
      sim::discrete_format(sim::fourcc('M', 'J', 'P', 'G'), "Motion-JPEG", 1, {{640, 400}}, {{1, 30}})};
  world.plug(config);
  DevicePtr device = open_only_device();
  kvz_device* d = device.get();
  auto filter = filter_of(0.5f, 0, 0);
  auto exposure = manual_exposure();
  auto firmware = blank_record<kvz_firmware_info>();
  auto clock = blank_record<kvz_device_clock>();
  auto temperature = blank_record<kvz_soc_temperature>();
  auto imu = blank_record<kvz_imu_sample>();
  auto illumination = blank_record<kvz_illumination_config>();
  const std::string none = "device has no Depth16 profile for ";
  RecordingOs recording;
  expect_all_refused({
      {"get filter", [&] { return kvz_device_get_depth_filter_config(d, &filter); }, 3, none + "runtime depth-filter control"},
      {"set filter", [&] { return kvz_device_set_depth_filter_config(d, &filter); }, 3, none + "runtime depth-filter control"},
      {"get exposure", [&] { return kvz_device_get_exposure_config(d, &exposure); }, 3, none + "runtime exposure control"},
      {"set exposure", [&] { return kvz_device_set_exposure_config(d, &exposure); }, 3, none + "runtime exposure control"},
      {"firmware", [&] { return kvz_device_get_firmware_info(d, &firmware); }, 3, none + "firmware info"},
      {"clock", [&] { return kvz_device_get_clock(d, &clock); }, 3, none + "device clock"},
      {"temperature", [&] { return kvz_device_get_soc_temperature(d, &temperature); }, 3, none + "SoC temperature"},
      {"imu", [&] { return kvz_device_get_imu_sample(d, &imu); }, 3, none + "IMU sample"},
      {"get illumination", [&] { return kvz_device_get_illumination(d, &illumination); }, 3, none + "illumination control"},
      {"set illumination", [&] { return kvz_device_set_illumination(d, &illumination); }, 3, none + "illumination control"},
  });
  EXPECT_TRUE(recording.sent().empty());
}

}  // namespace
}  // namespace kvz::testing
