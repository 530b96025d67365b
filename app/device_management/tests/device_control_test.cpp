// Exposure and depth-filter control through the dispatcher with a real
// NativeState on the simulated camera: the checks before any lock, the
// round trips, the read-back comparison and the control errors.

#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/device_management/sdk_devices.h"
#include "app/sdk/sdk_apartment_main.h"
#include "app/sdk/sdk_calls.h"
#include "app/shell/device_control.h"
#include "app/shell/tests/contract_check.h"
#include "app/shell/tests/dispatch_harness.h"
#include "sim/world.h"

namespace devices {
namespace {

using shell::testing_dispatch::Harness;
using shell::testing_dispatch::only_reply;

// The serial that plug() gives the simulated camera. It is also the default serial in apply_args
// and serial_args.
constexpr const char* kSerial = "KVZ0123456789ABCDEF";
// The raw text of every exposure range rejection, whichever limit was broken.
constexpr const char* kExposureText =
    "exposure must be shutter 30..28000 us, again 100..198, dgain 100..800, ispgain 100..1600, and setpoint 1..254 "
    "when AE is on";
constexpr const char* kConfidenceText = "confidenceThreshold must be finite and within 0..1";
// The maximum check in this text applies only when both filters are enabled. The cases below show
// that a maximum of 0 does not count as enabled.
constexpr const char* kMinMaxText = "minimumDepthMm must not exceed maximumDepthMm when both filters are enabled";

// Builds the exposure settings object. fmt writes the bools as true/false, and each doubled brace
// stands for a literal brace. All gains default to 100 and clamped to false.
std::string exposure(bool ae, int setpoint, long shutter, int again = 100, int dgain = 100, int ispgain = 100,
                     bool clamped = false) {
  return fmt::format(R"({{"aeEnabled":{},"aeSetpoint":{},"shutterUs":{},"againX100":{},"dgainX100":{},)"
                     R"("ispgainX100":{},"clamped":{}}})",
                     ae, setpoint, shutter, again, dgain, ispgain, clamped);
}

// The numbers are passed as text so that literals such as "1e39" or "1.0000001" reach the JSON
// exactly as written. A float or double parameter would reformat or round them first.
std::string filter(const std::string& confidence, const std::string& minimum, const std::string& maximum,
                   int delta = 32) {
  return fmt::format(R"({{"confidenceThreshold":{},"minimumDepthMm":{},"maximumDepthMm":{},"spatialFilterDeltaQ4":{}}})",
                     confidence, minimum, maximum, delta);
}

// Writes nest the serial and settings under "request". Reads take a top-level "serial" through
// serial_args.
std::string apply_args(const std::string& settings, const std::string& serial = kSerial) {
  return fmt::format(R"({{"request":{{"serial":"{}","settings":{}}}}})", serial, settings);
}

std::string serial_args(const std::string& serial = kSerial) { return fmt::format(R"({{"serial":"{}"}})", serial); }

// A control error as its three telling fields; every control error is
// final, without action and without context.
struct Rejection {
  std::string code, message_key, raw;
  // The defaulted equality compares all three fields, so a mismatch in any of them fails the
  // EXPECT_EQ. The operator<< below lets gtest print both sides.
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

std::ostream& operator<<(std::ostream& out, const Rejection& r) {
  return out << r.code << " / " << r.message_key << " / " << r.raw;
}

// Parses a control-error reply and checks the fields every control error shares. A reply that is
// not a rejection becomes a Rejection whose code is "not a rejection" and whose raw is the whole
// reply, so the comparison fails and shows what actually came back.
Rejection rejection(const std::string& reply) {
  if (!reply.starts_with("reject {")) return Rejection{"not a rejection", "", reply};
  // substr(7) removes the seven characters "reject " and leaves the JSON object.
  const auto error = base::json::parse_strict(reply.substr(7)).value();
  EXPECT_EQ(error["subsystem"], "control");
  EXPECT_EQ(error["retryable"], false);
  EXPECT_TRUE(error["actionKey"].is_null());
  EXPECT_EQ(error["context"], base::json::Value::object());
  return Rejection{error["code"], error["messageKey"], error["raw"]};
}

// Each test starts with a real SDK report but no camera. without_sdk and use_sdk_report swap the
// NativeState, and plug() adds the camera and waits for the monitor.
class DeviceControl : public ::testing::Test {
 protected:
  DeviceControl() { use_sdk_report(camera_sdk::build_sdk_apartment_report(harness_.epoch)); }
  void TearDown() override {
    harness_.states->native.reset();
    // state_ is released first so that its SDK context no longer holds the simulated camera when
    // the world checks for leaks.
    EXPECT_TRUE(world_.leaks().empty()) << world_.leaks().text();
  }
  void use_sdk_report(shell::SdkApartmentReport report) {
    harness_.states->native = shell::make_native_state(
        std::move(report), harness_.epoch,
        shell::testing_sides::sessionless_parts({.devices = std::make_shared<SdkDevices>()}));
  }
  void without_sdk() {
    // With no context, "no SDK here" becomes the raw text of every CONTROL_UNAVAILABLE reply.
    use_sdk_report(shell::SdkApartmentReport{.sdk_error = "no SDK here", .context = nullptr, .monitor_warning = {}});
  }
  // The SDK's monitor swaps the new camera into its list.
  void plug() {
    // This waits for the same 5 seconds as epoch_reaches. The ASSERT aborts only plug() itself,
    // not the calling test.
    camera_ = world_.plug_default_camera(kSerial);
    for (int i = 0; i < 500 && harness_.epoch->load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(harness_.epoch->load(), 1u);
  }
  void change_firmware(const std::function<void(kvz::sim::FirmwareSettings&)>& change) {
    // Edits the firmware settings of camera_ in place. The next read returns the edited values
    // without any write having been made.
    world_.update(camera_, [&](kvz::sim::CameraConfig& config) { change(config.firmware.settings); });
  }
  std::string call(const std::string& command, const std::string& args) {
    return only_reply(harness_, command, args);
  }

  kvz::sim::World world_;
  // camera_ stays value-initialized until plug() sets it. Tests that never plug a camera leave it
  // unused.
  kvz::sim::CameraId camera_{};
  Harness harness_;
};

// The range checks run before any device access, so they work with no SDK at all. In order, the
// exposure cases break: shutter 29 below 30, shutter 28001 above 28000, again 199 above 198, dgain
// 801, ispgain 1601, and setpoints 0 and 255 with AE on. The last case shows that clamped:true
// does not loosen any check.
TEST_F(DeviceControl, WritesOutsideTheRangesAreRefusedWithoutAnSdk) {
  without_sdk();
  const Rejection bad_exposure{"CONTROL_INVALID_SETTINGS", "errors.exposureApplyFailed", kExposureText};
  for (const std::string& settings :
       {exposure(true, 128, 29), exposure(true, 128, 28001), exposure(true, 128, 8000, 199),
        exposure(true, 128, 8000, 100, 801), exposure(true, 128, 8000, 100, 100, 1601), exposure(true, 0, 8000),
        exposure(true, 255, 8000), exposure(true, 0, 29, 100, 100, 100, true)}) {
    EXPECT_EQ(rejection(call("apply_device_exposure", apply_args(settings))), bad_exposure) << settings;
  }
  // Accepted checks reach the device access, which finds no SDK.
  const Rejection no_sdk{"CONTROL_UNAVAILABLE", "errors.controlUnavailable", "no SDK here"};
  // With AE off, setpoints 0 and 255 pass the range checks and only then fail for lack of an SDK.
  for (const std::string& settings : {exposure(false, 0, 8000), exposure(false, 255, 8000)}) {
    EXPECT_EQ(rejection(call("apply_device_exposure", apply_args(settings))), no_sdk) << settings;
  }
  struct FilterCase {
    std::string settings;
    const char* raw;
  };
  // A confidence of 0 or 1 is accepted, so both ends are inclusive. 1e39 overflows a float to
  // infinity and is not finite. 1.0000001 rounds to the float just above 1, 1.00000012, which
  // exceeds 1. A negative depth or an overflowing maximum gets the shared text of kConfidenceText.
  for (const FilterCase& c : std::vector<FilterCase>{{filter("0.5", "500", "0"), "no SDK here"},
                                                     {filter("0", "0", "0"), "no SDK here"},
                                                     {filter("1", "0", "0"), "no SDK here"},
                                                     {filter("0.5", "500", "400"), kMinMaxText},
                                                     {filter("0.5", "-1", "0"), kConfidenceText},
                                                     {filter("-1", "0", "0"), kConfidenceText},
                                                     {filter("1e39", "0", "0"), kConfidenceText},
                                                     {filter("0.5", "0", "1e39"), kConfidenceText},
                                                     {filter("1.0000001", "0", "0"), kConfidenceText}}) {
    const Rejection got = rejection(call("apply_device_depth_filters", apply_args(c.settings)));
    EXPECT_EQ(got.raw, c.raw) << c.settings;
    // The expected code follows from the raw text: a case that passed the checks meets the missing
    // SDK, and every other case is invalid settings.
    EXPECT_EQ(got.code, std::string(c.raw) == "no SDK here" ? "CONTROL_UNAVAILABLE" : "CONTROL_INVALID_SETTINGS");
  }
}

// A value that does not fit its JSON field type fails while the arguments are decoded. The reply
// is then a quoted string, not a control-error object: 256 is too large for a u8, 65536 is too
// large for a u16, and a missing field is named in the text.
TEST_F(DeviceControl, SettingsOutsideTheirTypesAreArgumentErrors) {
  const std::string setpoint = call("apply_device_exposure", apply_args(exposure(true, 256, 8000)));
  EXPECT_TRUE(setpoint.starts_with("reject \"")) << setpoint;
  EXPECT_NE(setpoint.find("aeSetpoint"), std::string::npos) << setpoint;
  EXPECT_NE(setpoint.find("expected u8"), std::string::npos) << setpoint;
  const std::string missing = call("apply_device_depth_filters",
                                   apply_args(R"({"confidenceThreshold":0.5,"minimumDepthMm":0,"maximumDepthMm":0})"));
  EXPECT_NE(missing.find("missing field `spatialFilterDeltaQ4`"), std::string::npos) << missing;
  const std::string gain = call("apply_device_exposure", apply_args(exposure(true, 1, 8000, 65536)));
  EXPECT_NE(gain.find("expected u16 for field `againX100`"), std::string::npos) << gain;
}

// Reads clamp out-of-range firmware values and report it. Shutter 28500 reads as 28000 with
// clamped:true, and setpoint 255 with AE on reads as 254. With AE off, setpoint 0 is returned as
// stored with clamped:false. Whole floats print with ".0", as in 200.0.
TEST_F(DeviceControl, ReadsAreBroughtIntoRange) {
  plug();
  EXPECT_EQ(call("read_device_exposure", serial_args()),
            R"(json {"aeEnabled":true,"aeSetpoint":128,"shutterUs":8000,"againX100":100,"dgainX100":100,)"
            R"("ispgainX100":100,"clamped":false})");
  change_firmware([](auto& s) { s.shutter_us = 28500; });
  EXPECT_EQ(call("read_device_exposure", serial_args()),
            R"(json {"aeEnabled":true,"aeSetpoint":128,"shutterUs":28000,"againX100":100,"dgainX100":100,)"
            R"("ispgainX100":100,"clamped":true})");
  change_firmware([](auto& s) {
    s.shutter_us = 8000;
    s.ae_setpoint = 255;
  });
  EXPECT_TRUE(call("read_device_exposure", serial_args()).find(R"("aeSetpoint":254,)") != std::string::npos);
  change_firmware([](auto& s) {
    s.ae_enabled = 0;
    s.ae_setpoint = 0;
  });
  EXPECT_EQ(call("read_device_exposure", serial_args()),
            R"(json {"aeEnabled":false,"aeSetpoint":0,"shutterUs":8000,"againX100":100,"dgainX100":100,)"
            R"("ispgainX100":100,"clamped":false})");
  EXPECT_EQ(call("get_device_depth_filters", serial_args()),
            R"(json {"confidenceThreshold":0.5,"minimumDepthMm":200.0,"maximumDepthMm":5000.0,"spatialFilterDeltaQ4":32})");
}

TEST_F(DeviceControl, WritesAreReadBack) {
  plug();
  // The reply comes from reading the device back, not from echoing the request. That is why the
  // requested clamped:true comes back as false.
  EXPECT_EQ(call("apply_device_exposure", apply_args(exposure(true, 90, 12000, 150, 200, 400, true))),
            R"(json {"aeEnabled":true,"aeSetpoint":90,"shutterUs":12000,"againX100":150,"dgainX100":200,)"
            R"("ispgainX100":400,"clamped":false})");
  EXPECT_EQ(call("apply_device_exposure", apply_args(exposure(false, 0, 30))),
            R"(json {"aeEnabled":false,"aeSetpoint":0,"shutterUs":30,"againX100":100,"dgainX100":100,)"
            R"("ispgainX100":100,"clamped":false})");
  // The firmware really stores setpoint 0 when AE is off, so the check in the reply is more than
  // an echo.
  EXPECT_EQ(world_.config(camera_).firmware.settings.ae_setpoint, 0);
  // Floats in their shortest text: 0.1f is 0.1, not 0.10000000149011612.
  EXPECT_EQ(call("apply_device_depth_filters", apply_args(filter("0.1", "1e-3", "0", 7))),
            R"(json {"confidenceThreshold":0.1,"minimumDepthMm":0.001,"maximumDepthMm":0.0,"spatialFilterDeltaQ4":7})");
  EXPECT_EQ(call("get_device_depth_filters", serial_args()),
            R"(json {"confidenceThreshold":0.1,"minimumDepthMm":0.001,"maximumDepthMm":0.0,"spatialFilterDeltaQ4":7})");
}

// transform_writes lets the simulated firmware alter each written value before storing it. The
// reply compares what was read back with what was requested and rejects any difference.
TEST_F(DeviceControl, AReadBackThatDiffersIsAMismatch) {
  plug();
  const auto transform = [&](std::function<void(kvz::sim::FirmwareSettings&)> change) {
    world_.update(camera_, [&](kvz::sim::CameraConfig& config) { config.firmware.transform_writes = change; });
  };
  const Rejection exposure_mismatch{"CONTROL_APPLY_MISMATCH", "errors.exposureApplyFailed",
                                    "device exposure readback does not match the requested configuration"};
  const Rejection filter_mismatch{"CONTROL_APPLY_MISMATCH", "errors.controlApplyFailed",
                                  "device depth-filter readback does not match the requested configuration"};
  transform([](auto& s) { s.shutter_us = std::min<std::uint32_t>(s.shutter_us, 20000); });
  EXPECT_EQ(rejection(call("apply_device_exposure", apply_args(exposure(true, 90, 25000)))), exposure_mismatch);
  // The camera keeps what it read back, although the call failed.
  EXPECT_EQ(world_.config(camera_).firmware.settings.shutter_us, 20000u);
  // With AE off, this firmware stores setpoint 0, so requesting 7 reads back 0 and is reported as
  // a mismatch.
  transform([](auto& s) {
    if (!s.ae_enabled) s.ae_setpoint = 0;
  });
  EXPECT_EQ(rejection(call("apply_device_exposure", apply_args(exposure(false, 7, 8000)))), exposure_mismatch);

  // 0.55 is stored rounded to one decimal place, which differs by far more than the tolerance.
  transform([](auto& s) { s.confidence_threshold = std::round(s.confidence_threshold * 10) / 10; });
  EXPECT_EQ(rejection(call("apply_device_depth_filters", apply_args(filter("0.55", "0", "0")))), filter_mismatch);
  // 1e-8 is within one float epsilon of the stored threshold.
  transform([](auto& s) { s.confidence_threshold = 0.5f + 1e-8f; });
  EXPECT_EQ(call("apply_device_depth_filters", apply_args(filter("0.5", "0", "0"))),
            R"(json {"confidenceThreshold":0.5,"minimumDepthMm":0.0,"maximumDepthMm":0.0,"spatialFilterDeltaQ4":32})");
  // A one-step float change at 300, about 3.05e-5, is still reported as a mismatch.
  transform([](auto& s) { s.minimum_depth_mm = std::nextafter(s.minimum_depth_mm, 1e9f); });
  EXPECT_EQ(rejection(call("apply_device_depth_filters", apply_args(filter("0.5", "300", "0")))), filter_mismatch);
}

// The replacement read runs the real SDK call and then spoils its result, so the only failure
// comes from the application's own validation. A value of ae 2 is not a valid flag, and shutter 0
// lies below the minimum.
TEST_F(DeviceControl, DeviceAndStateFailures) {
  plug();
  // The SDK's own read check comes first on a real camera; a table whose
  // exposure read hands back ae 2, then shutter 0, reaches ours.
  for (const auto spoil : {+[](kvz_exposure_config& c) { c.ae_enabled = 2; },
                           +[](kvz_exposure_config& c) { c.shutter_us = 0; }}) {
    // The replacement device_get_exposure_config captures nothing, so it reaches the current
    // spoiler through this static.
    static void (*spoil_now)(kvz_exposure_config&) = nullptr;
    spoil_now = spoil;
    camera_sdk::SdkCalls calls = camera_sdk::kvz_sdk_calls();
    calls.device_get_exposure_config = [](kvz_device* device, kvz_exposure_config* out) {
      const kvz_status status = kvz_device_get_exposure_config(device, out);
      spoil_now(*out);
      return status;
    };
    // The replacement table is installed only for this iteration and is undone when scoped goes
    // out of scope.
    camera_sdk::ScopedSdkCalls scoped(calls);
    EXPECT_EQ(rejection(call("read_device_exposure", serial_args())),
              (Rejection{"CONTROL_READ_FAILED", "errors.exposureReadFailed",
                         "SDK returned an invalid exposure configuration"}));
  }

  // Device status 6: the camera is busy; the raw text is the SDK's own.
  world_.update(camera_, [](kvz::sim::CameraConfig& config) {
    // Both status entries are set so that each of the four commands below meets the busy status.
    config.firmware.status_for[5] = 6;
    config.firmware.status_for[6] = 6;
  });
  // code tells reads apart from writes, and key tells exposure apart from depth filters. Only the
  // word "busy" is checked in raw, because that text is the SDK's own.
  const struct {
    const char* command;
    std::string args;
    const char* code;
    const char* key;
  } busy_cases[] = {
      {"read_device_exposure", serial_args(), "CONTROL_READ_FAILED", "errors.exposureReadFailed"},
      {"apply_device_exposure", apply_args(exposure(true, 90, 8000)), "CONTROL_APPLY_FAILED",
       "errors.exposureApplyFailed"},
      {"get_device_depth_filters", serial_args(), "CONTROL_READ_FAILED", "errors.controlReadFailed"},
      {"apply_device_depth_filters", apply_args(filter("0.5", "0", "0")), "CONTROL_APPLY_FAILED",
       "errors.controlApplyFailed"},
  };
  for (const auto& c : busy_cases) {
    const Rejection got = rejection(call(c.command, c.args));
    EXPECT_EQ(got.code, c.code) << c.command;
    EXPECT_EQ(got.message_key, c.key) << c.command;
    EXPECT_NE(got.raw.find("busy"), std::string::npos) << c.command << ": " << got.raw;
  }

  // A serial the SDK does not list is treated as unavailable, not as a read failure.
  EXPECT_EQ(rejection(call("get_device_depth_filters", serial_args("KVZ-NOT-HERE"))),
            (Rejection{"CONTROL_UNAVAILABLE", "errors.controlUnavailable", "SDK device serial KVZ-NOT-HERE is not present"}));
  harness_.states->native->sdk.lock()->poison();
  // Even a read gets controlApplyFailed as its key once the state lock is poisoned.
  EXPECT_EQ(rejection(call("read_device_exposure", serial_args())),
            (Rejection{"CONTROL_STATE_FAILED", "errors.controlApplyFailed", "poisoned lock: another task failed inside"}));
  // The checks come before the lock.
  EXPECT_EQ(rejection(call("apply_device_exposure", apply_args(exposure(true, 128, 29)))).code,
            "CONTROL_INVALID_SETTINGS");
}

// The cases cover a successful read and write, a shutter below range, a minimum above the maximum,
// and a serial that is not present, all checked against the page contract.
TEST_F(DeviceControl, RepliesFollowThePagesContract) {
  plug();
  std::vector<shell::testing_contract::ContractCase> cases;
  const auto add = [&](const std::string& command, const std::string& args) {
    shell::testing_dispatch::Replies replies;
    ASSERT_TRUE(harness_.call(command, args, replies));
    auto answers = replies.wait_for(1);
    ASSERT_EQ(answers.size(), 1u) << command;
    cases.push_back({command, answers.front().reply});
  };
  add("read_device_exposure", serial_args());
  add("apply_device_exposure", apply_args(exposure(false, 0, 30)));
  add("apply_device_exposure", apply_args(exposure(false, 0, 29)));
  add("get_device_depth_filters", serial_args());
  add("apply_device_depth_filters", apply_args(filter("0.1", "1e-3", "0")));
  add("apply_device_depth_filters", apply_args(filter("0.1", "500", "400")));
  add("get_device_depth_filters", serial_args("KVZ-NOT-HERE"));
  shell::testing_contract::expect_replies_follow_contract(cases);
}

// 3.4028234663852886e38 is the largest float exactly. 0x1.ffffffp+127 lies exactly halfway between
// that value and 2^128, and ties-to-even rounds it up to infinity. 0x1.fffffefffffffp+127 lies
// just below the halfway point and rounds down to the largest float.
TEST(DeviceControlNumbers, JsonNumbersRoundToTheNearestFloat) {
  EXPECT_EQ(shell::json_number_to_float(0.1), 0.1f);
  EXPECT_EQ(shell::json_number_to_float(3.4028234663852886e38), std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isinf(shell::json_number_to_float(1e39)));
  EXPECT_TRUE(std::isinf(shell::json_number_to_float(-1e39)));
  EXPECT_TRUE(std::isinf(shell::json_number_to_float(0x1.ffffffp+127)));
  EXPECT_EQ(shell::json_number_to_float(0x1.fffffefffffffp+127), std::numeric_limits<float>::max());
}

}  // namespace
}  // namespace devices
