/*
 * Checks how cameras become the inventory the page receives: device records, stream profiles with
 * their support verdicts, and diagnostics, compared with golden files and exact text on simulated
 * cameras. Each fixture test builds its NativeState through state_with_context, which owns an SDK
 * context but no device-change monitor, so cameras plugged afterwards appear only after
 * enumerate_devices is called with refresh set to true. Cameras plugged before the context is
 * created are visible at once. The Inventory fixture releases state_ in TearDown before it asks
 * the simulated world for leaks. The remaining tests call the record, verdict, name, entry and
 * timestamp helpers directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "app/device_management/inventory.h"
#include "app/sdk/sdk_apartment_main.h"
#include "app/sdk/sdk_wrapper.h"
#include "app/shell/tests/sessionless_sides.h"
#include "sim/world.h"
#include "tests/support/source_path.h"

namespace devices {
namespace {

using base::json::Ordered;

// A NativeState around a context of its own, without the monitor, so the
// context's list changes only when the inventory asks for a refresh.
std::shared_ptr<shell::NativeState> state_with_context(std::optional<std::string> monitor_warning = std::nullopt) {
  // The context enumerates the cameras already plugged when it is created. The fresh epoch starts
  // at 0 and is not shared with anything else.
  auto context = camera_sdk::sdk_context_create();
  EXPECT_TRUE(context.has_value()) << context.error();
  return shell::make_native_state(
      shell::SdkApartmentReport{.sdk_error = {}, .context = std::move(*context), .monitor_warning = monitor_warning},
      std::make_shared<shell::DeviceChangeEpoch>(0), shell::testing_sides::sessionless_parts());
}

// A missing file reads as an empty string, so the golden comparison fails and the report shows the
// actual text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Byte for byte against golden/<name>; LQ_UPDATE_GOLDEN=1 rewrites it.
void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = lq::testing::source_path("app/device_management/tests/golden/" + name);
  // Rewriting happens only when the variable is exactly "1". The temporary stream closes at the
  // end of the statement, so read_file below sees the new content.
  if (const char* update = std::getenv("LQ_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, read_file(path)) << "golden " << path;
}

// The inventory as the page receives it, without the diagnostics (their
// timestamps are the clock's): the devices array, then one profile a line.
std::string inventory_text(const shell::DeviceInventory& inventory) {
  // The device array takes the first line, followed by one compact profile per line, so a golden
  // diff points at a single profile.
  std::string text = shell::devices_json(inventory.devices) + "\n";
  for (const Ordered& profile : inventory.profiles) text += base::json::dump_compact(profile) + "\n";
  return text;
}

std::vector<std::string> diagnostic_ids(const shell::DeviceInventory& inventory) {
  std::vector<std::string> ids;
  for (const Ordered& diagnostic : inventory.diagnostics) ids.push_back(diagnostic["id"].get<std::string>());
  return ids;
}

// world_ is declared before state_ and so outlives it. TearDown still resets state_ explicitly, so
// that the leak check runs after the context is gone.
class Inventory : public ::testing::Test {
 protected:
  void TearDown() override {
    state_.reset();
    EXPECT_TRUE(world_.leaks().empty()) << world_.leaks().text();
  }
  kvz::sim::World world_;
  std::shared_ptr<shell::NativeState> state_;
};

TEST_F(Inventory, TheDefaultCameraByteForByte) {
  world_.plug_default_camera();
  state_ = state_with_context();
  auto inventory = enumerate_devices(*state_, false);
  ASSERT_TRUE(inventory.has_value()) << inventory.error().to_json();
  expect_golden("default_camera.json", inventory_text(*inventory));
  // firmware is null and the backend is v4l2 for the default simulated camera. The id joins
  // "usb:", the four-digit vendor id, the product id and the serial.
  EXPECT_EQ(shell::devices_json(inventory->devices),
            R"([{"id":"usb:7c3e:4301:KVZ0123456789ABCDEF","serial":"KVZ0123456789ABCDEF","model":"Lumiquart R7X2",)"
            R"("usbIdentity":"7c3e:4301","firmware":null,"state":"available","backend":"v4l2",)"
            R"("controlTransport":"uvcVendor","depthFilterControlAvailable":true}])");
  ASSERT_EQ(inventory->diagnostics.size(), 1u);
  const Ordered& ready = inventory->diagnostics[0];
  EXPECT_EQ(ready["raw"], "Lumiquart R7X2 SDK 0.1.0 enumerated KVZ0123456789ABCDEF through v4l2");
  // The timestamp is seconds, a dot and exactly three digits of milliseconds, for example
  // "1700000000.045".
  EXPECT_TRUE(std::regex_match(ready["timestamp"].get<std::string>(), std::regex(R"([0-9]+\.[0-9]{3})")));
  std::vector<std::string> keys;
  for (const auto& item : ready.items()) keys.push_back(item.key());
  // The keys come out in ascending order.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "id", "raw", "severity", "subsystem", "summaryKey", "timestamp"}));
}

// The cameras are plugged B2 first. The diagnostic ids and the golden file must still list A1
// first.
TEST_F(Inventory, TwoCamerasInSerialOrder) {
  world_.plug_default_camera("KVZ00000000000000B2");
  world_.plug_default_camera("KVZ00000000000000A1");
  state_ = state_with_context();
  auto inventory = enumerate_devices(*state_, false);
  ASSERT_TRUE(inventory.has_value()) << inventory.error().to_json();
  expect_golden("two_cameras.json", inventory_text(*inventory));
  EXPECT_EQ(diagnostic_ids(*inventory), (std::vector<std::string>{"sdk-device-0", "sdk-device-1"}));
}

// A stalled vendor control still lists the camera, but with transport "unavailable", no
// depth-filter control, and a warning named sdk-control-0 after the device diagnostic.
TEST_F(Inventory, AStalledVendorControlListsTheCameraWithoutControl) {
  kvz::sim::CameraConfig config = kvz::sim::default_camera();
  config.control.stall_always = true;
  world_.plug(config);
  state_ = state_with_context();
  auto inventory = enumerate_devices(*state_, false);
  ASSERT_TRUE(inventory.has_value()) << inventory.error().to_json();
  ASSERT_EQ(inventory->devices.size(), 1u);
  EXPECT_EQ(inventory->devices[0].control_transport, "unavailable");
  EXPECT_FALSE(inventory->devices[0].depth_filter_control_available);
  EXPECT_EQ(diagnostic_ids(*inventory), (std::vector<std::string>{"sdk-device-0", "sdk-control-0"}));
  const Ordered& warning = inventory->diagnostics[1];
  EXPECT_EQ(warning["severity"], "warning");
  EXPECT_EQ(warning["code"], "CONTROL_UVC_VENDOR_INTERFACE_MISSING");
  EXPECT_EQ(warning["raw"],
            "KVZ0123456789ABCDEF exposes UVC video functions but no validated UVC vendor-control interface");
  // Both diagnostics of one enumeration carry the same timestamp.
  EXPECT_EQ(warning["timestamp"], inventory->diagnostics[0]["timestamp"]);
  // Without a probe there are no intrinsics: the depth profile has no point cloud.
  EXPECT_EQ(inventory->profiles[0]["pointCloudSupport"]["reason"], "device calibration is unavailable");
  EXPECT_TRUE(inventory->profiles[0]["intrinsics"].is_null());
}

// A confidence of 1.5 read back lies outside 0..1. The vendor transport stays, but depth-filter
// control is withdrawn and a control warning is added.
TEST_F(Inventory, AnOutOfRangeReadBackListsTheCameraWithoutControl) {
  kvz::sim::CameraConfig config = kvz::sim::default_camera();
  config.firmware.settings.confidence_threshold = 1.5f;
  world_.plug(config);
  state_ = state_with_context();
  auto inventory = enumerate_devices(*state_, false);
  ASSERT_TRUE(inventory.has_value()) << inventory.error().to_json();
  ASSERT_EQ(inventory->devices.size(), 1u);
  EXPECT_EQ(inventory->devices[0].control_transport, "uvcVendor");
  EXPECT_FALSE(inventory->devices[0].depth_filter_control_available);
  EXPECT_EQ(diagnostic_ids(*inventory), (std::vector<std::string>{"sdk-device-0", "sdk-control-0"}));
}

// Without a context, enumeration fails even when refresh is true. The raw text is the startup
// error, or "camera SDK is unavailable" when there is none. The error is retryable with a retry
// action.
TEST_F(Inventory, WithoutAContextTheStartUpErrorOrItsStandIn) {
  for (const auto& [startup, raw] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"failed to spawn the SDK apartment thread: x", "failed to spawn the SDK apartment thread: x"},
           {std::nullopt, "camera SDK is unavailable"}}) {
    auto state = shell::make_native_state(
        shell::SdkApartmentReport{.sdk_error = startup, .context = nullptr, .monitor_warning = {}},
        std::make_shared<shell::DeviceChangeEpoch>(0), shell::testing_sides::sessionless_parts());
    auto inventory = enumerate_devices(*state, true);
    ASSERT_FALSE(inventory.has_value());
    EXPECT_EQ(inventory.error().to_json(),
              R"({"code":"DEVICE_SDK_INITIALIZATION_FAILED","severity":"error","subsystem":"device","retryable":true,)"
              R"("messageKey":"errors.deviceEnumerationFailed","actionKey":"actions.retry","context":{},"raw":")" +
                  raw + "\"}");
  }
}

// A camera plugged after the context exists is invisible until refresh is true. After that, plain
// enumerations keep listing it.
TEST_F(Inventory, OnlyARefreshSeesACameraPluggedSinceTheLastEnumeration) {
  state_ = state_with_context();
  EXPECT_TRUE(enumerate_devices(*state_, false).value().devices.empty());
  world_.plug_default_camera();
  EXPECT_TRUE(enumerate_devices(*state_, false).value().devices.empty());
  EXPECT_EQ(enumerate_devices(*state_, true).value().devices.size(), 1u);
  EXPECT_EQ(enumerate_devices(*state_, false).value().devices.size(), 1u);
}

// The monitor warning appears even when no device is present. When devices are present, it follows
// their diagnostics.
TEST_F(Inventory, TheMonitorWarningComesLastWithItsOwnTimestamp) {
  state_ = state_with_context("SDK device-change monitor is unavailable: refused");
  auto empty = enumerate_devices(*state_, false);
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->diagnostics.size(), 1u);
  const Ordered& warning = empty->diagnostics[0];
  EXPECT_EQ(warning["id"], "sdk-device-change-monitor-unavailable");
  EXPECT_EQ(warning["code"], "DEVICE_CHANGE_MONITOR_UNAVAILABLE");
  EXPECT_EQ(warning["severity"], "warning");
  EXPECT_EQ(warning["subsystem"], "device");
  EXPECT_EQ(warning["summaryKey"], "logs.deviceChangeMonitorUnavailable");
  EXPECT_EQ(warning["raw"], "SDK device-change monitor is unavailable: refused");
  world_.plug_default_camera();
  EXPECT_EQ(diagnostic_ids(enumerate_devices(*state_, true).value()),
            (std::vector<std::string>{"sdk-device-0", "sdk-device-change-monitor-unavailable"}));
}

TEST_F(Inventory, APoisonedSdkStateLockFailsWithItsCode) {
  state_ = state_with_context();
  state_->sdk.lock()->poison();
  auto inventory = enumerate_devices(*state_, false);
  ASSERT_FALSE(inventory.has_value());
  EXPECT_EQ(inventory.error().code.view(), "DEVICE_SDK_STATE_FAILED");
  // The lock's own poison text becomes the error's raw text.
  EXPECT_EQ(inventory.error().raw, "poisoned lock: another task failed inside");
}

// --- pure parts ---------------------------------------------------------------

TEST(SupportVerdicts, EveryKindAndFormat) {
  // The preview reason for kinds 1 to 4.
  constexpr const char* N = "format is enumerable but has no Pelvaron decoder";
  // The preview reason for every other kind, such as 7.
  constexpr const char* R = "stream role is not supported by the current strict session";
  const std::vector<std::uint32_t> formats{0, 1, 2, 3, 4, 5, 6, 7};
  // Only kind 1 with format 1 can be recorded. Preview also accepts kinds 2 and 3 with format 2,
  // and kind 4 with format 6. Without calibration no pair supports a point cloud, and the reason
  // says which of the two rules failed.
  for (std::uint32_t kind : {0u, 1u, 2u, 3u, 4u, 7u}) {
    for (std::uint32_t format : formats) {
      const bool depth16 = kind == 1 && format == 1;
      const bool previewable = depth16 || ((kind == 2 || kind == 3) && format == 2) || (kind == 4 && format == 6);
      const SupportStatus preview = preview_support(kind, format);
      EXPECT_EQ(preview.supported, previewable) << kind << " " << format;
      const char* expected_reason = previewable ? nullptr : (kind >= 1 && kind <= 4 ? N : R);
      EXPECT_EQ(preview.reason.value_or(""), expected_reason ? expected_reason : "") << kind << " " << format;

      const SupportStatus record = record_support(kind, format);
      EXPECT_EQ(record.supported, depth16);
      EXPECT_EQ(record.reason.value_or(""),
                depth16 ? "" : "recording currently requires a Raw Depth16 primary profile");

      const SupportStatus cloud = point_cloud_support(kind, format, false);
      EXPECT_FALSE(cloud.supported);
      EXPECT_EQ(cloud.reason,
                depth16 ? "device calibration is unavailable" : "point cloud requires a Depth16 primary profile");
    }
  }
  // With calibration, kind 1 with format 1 supports a point cloud.
  EXPECT_TRUE(point_cloud_support(1, 1, true).supported);
  EXPECT_EQ(stream_kind_name(7), "unknown");
  EXPECT_EQ(pixel_format_name(9), "unknown");
}

TEST(StreamProfileRecord, KeysAscendAndVerdictsFollowTheProfile) {
  const camera_sdk::SdkProfileEntry infrared{.native_format = "MJPG",
                                             .native_description = "Motion-JPEG",
                                             .profile_index = 5,
                                             .kind = 2,
                                             .format = 6,
                                             .width = 640,
                                             .height = 400,
                                             .fps = 30,
                                             .stride_bytes = 0,
                                             .compressed = true};
  // As this record shows, kind 2 is named "leftIr" and format 6 "mjpegRgb". The keys are in
  // ascending order.
  EXPECT_EQ(
      base::json::dump_compact(stream_profile_record("KVZ1", infrared, std::nullopt)),
      R"({"compressed":true,"deviceSerial":"KVZ1","format":"mjpegRgb","formatId":6,"fps":30,"height":400,)"
      R"("intrinsics":null,"nativeDescription":"Motion-JPEG","nativeFormat":"MJPG",)"
      R"("pointCloudSupport":{"reason":"point cloud requires a Depth16 primary profile","supported":false},)"
      R"("previewSupport":{"reason":"format is enumerable but has no Pelvaron decoder","supported":false},)"
      R"("profileIndex":5,"recordSupport":{"reason":"recording currently requires a Raw Depth16 primary profile",)"
      R"("supported":false},"stream":"leftIr","streamId":2,"strideBytes":0,"width":640})");
  camera_sdk::SdkProfileEntry unknown = infrared;
  unknown.kind = 7;
  const Ordered record = stream_profile_record("KVZ1", unknown, std::nullopt);
  EXPECT_EQ(record["stream"], "unknown");
  EXPECT_EQ(record["previewSupport"]["reason"], "stream role is not supported by the current strict session");

  camera_sdk::SdkProfileEntry depth = infrared;
  depth.kind = 1;
  depth.format = 1;
  // A NaN intrinsic becomes JSON null, and a whole float such as 400 prints as 400.0.
  const Ordered with_intrinsics =
      stream_profile_record("KVZ1", depth,
                            camera_sdk::DepthIntrinsics{.width = 640,
                                                        .height = 400,
                                                        .fx = 400.5f,
                                                        .fy = 400,
                                                        .cx = -1.25f,
                                                        .cy = std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(base::json::dump_compact(with_intrinsics["intrinsics"]),
            R"({"cx":-1.25,"cy":null,"fx":400.5,"fy":400.0,"height":400,"width":640})");
  EXPECT_TRUE(with_intrinsics["pointCloudSupport"]["supported"].get<bool>());
  EXPECT_TRUE(with_intrinsics["previewSupport"]["reason"].is_null());
}

TEST(DeviceRecordText, IdsAreFourLowerCaseHexDigits) {
  // A vendor id of 0x00ab is zero-padded to "00ab". With vendor_control false, the transport is
  // "unavailable" and depth-filter control is off, even though the second argument is true.
  const shell::DeviceRecord record = device_record(SdkDeviceEntry{.serial = "KVZ1",
                                                                  .model = "m",
                                                                  .backend = "v4l2",
                                                                  .usb_vendor_id = 0x00ab,
                                                                  .usb_product_id = 0x4301,
                                                                  .vendor_control = false},
                                                   true);
  EXPECT_EQ(record.id, "usb:00ab:4301:KVZ1");
  EXPECT_EQ(record.usb_identity, "00ab:4301");
  EXPECT_EQ(record.control_transport, "unavailable");
  EXPECT_FALSE(record.depth_filter_control_available);
}

TEST(DeviceEntry, TextsWithoutNulAreRefusedByTheirSize) {
  auto info = camera_sdk::sdk_record<kvz_device_info>();
  std::memcpy(info.serial, "KVZ1", 4);
  // The backend field is filled without a terminator, so the entry is refused with an error that
  // names the field's size.
  std::memset(info.backend, 'b', sizeof info.backend);
  EXPECT_EQ(sdk_device_entry(info).error(), "SDK returned an unterminated 24-byte string");
  info.backend[0] = '\0';
  // The byte 0xff is not valid UTF-8 and becomes U+FFFD, which is written as EF BF BD.
  std::memcpy(info.model, "R7X2 \xff", 6);
  EXPECT_EQ(sdk_device_entry(info).value().model, "R7X2 \xEF\xBF\xBD");
}

TEST(DiagnosticTimestamp, SecondsPointThreeDigitMilliseconds) {
  // 1'700'000'000'045 ms is 1700000000 s plus 45 ms, which prints as "1700000000.045".
  const base::ManualClock later(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'045)));
  EXPECT_EQ(sdk_diagnostic_timestamp(later), "1700000000.045");
  // A time before the epoch, here -5 ms, gives fixed text instead of a negative number.
  const base::ManualClock before(std::chrono::system_clock::time_point(std::chrono::milliseconds(-5)));
  EXPECT_EQ(sdk_diagnostic_timestamp(before), "unknown UTC epoch");
}

}  // namespace
}  // namespace devices
