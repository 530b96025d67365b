// The device commands through the dispatcher with a real NativeState on the
// simulated camera: the SDK apartment's report, the inventory and the
// device-change epoch that its monitor advances.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/device_management/sdk_devices.h"
#include "app/sdk/sdk_apartment_main.h"
#include "app/shell/tests/contract_check.h"
#include "app/shell/tests/dispatch_harness.h"
#include "app/shell/tests/fake_live.h"
#include "sim/world.h"

namespace devices {
namespace {

using namespace std::chrono_literals;
using shell::testing_dispatch::Harness;
using shell::testing_dispatch::only_reply;

// Fixture that wires a real NativeState to the simulated world. The report, the NativeState and
// the harness share one epoch pointer, so the epoch the SDK monitor advances is the one that
// epoch_reaches polls and that get_device_change_epoch returns. FakeLive stands in for the live
// session and records the calls made to it.
class DeviceCommandsOnSimulatedCamera : public ::testing::Test {
 protected:
  DeviceCommandsOnSimulatedCamera() {
    // The report is built from harness_.epoch itself, not from a copy. Without that, the commands
    // would never see the monitor's advances.
    harness_.states->native =
        shell::make_native_state(camera_sdk::build_sdk_apartment_report(harness_.epoch), harness_.epoch,
                                 shell::testing_sides::sessionless_parts(
                                     {.live_session = live_, .devices = std::make_shared<SdkDevices>()}));
  }
  void TearDown() override {
    // The states hold SDK objects for the simulated cameras. They are released here, while world_
    // is still alive and before harness_ is destroyed, so that the leak check below sees only what
    // was really left behind.
    harness_.states->native.reset();
    harness_.states->camera.reset();
    harness_.states->runtime.reset();
    EXPECT_TRUE(world_.leaks().empty()) << world_.leaks().text();
  }
  // Polls up to 500 times at 10 ms, about 5 seconds in all. It succeeds only on an exact match, so
  // an epoch that overshoots, such as 3 while waiting for 2, counts as a failure.
  bool epoch_reaches(std::uint64_t value) {
    for (int i = 0; i < 500 && harness_.epoch->load() < value; ++i) std::this_thread::sleep_for(10ms);
    return harness_.epoch->load() == value;
  }
  // Flattens the diagnostics log into "CODE: raw" strings, in log order, so a whole sequence can
  // be compared at once. The snapshot is expected to succeed.
  std::vector<std::string> log_raws() {
    std::vector<std::string> raws;
    const auto snapshot = shell::diagnostics_snapshot(harness_.states->native->diagnostics);
    for (const auto& view : snapshot.value()) {
      raws.push_back(view.entry.code + ": " + view.entry.raw);
    }
    return raws;
  }

  kvz::sim::World world_;
  std::shared_ptr<shell::testing_live::FakeLive> live_ = std::make_shared<shell::testing_live::FakeLive>();
  Harness harness_;
};

// With nothing plugged in, every capability is false and every list is empty.
TEST_F(DeviceCommandsOnSimulatedCamera, BootstrapWithoutACamera) {
  EXPECT_EQ(only_reply(harness_, "get_pelvaron_bootstrap", "{}"),
            R"(json {"fixture":false,"runtimeCapabilities":{"preview":false,"recording":false,"deviceControl":false},)"
            R"("devices":[],"profiles":[],"diagnostics":[]})");
}

TEST_F(DeviceCommandsOnSimulatedCamera, BootstrapWithTheDefaultCameraOffersEverything) {
  world_.plug_default_camera();
  // Waits for the monitor to move the epoch from 0 to 1 before the command runs, so the device
  // list is already in place.
  ASSERT_TRUE(epoch_reaches(1));
  // The bootstrap does not refresh, but the monitor already swapped the list in.
  const std::string reply = only_reply(harness_, "get_pelvaron_bootstrap", "{}");
  EXPECT_TRUE(reply.starts_with(
      R"(json {"fixture":false,"runtimeCapabilities":{"preview":true,"recording":true,"deviceControl":true},)"));
  EXPECT_NE(reply.find(R"("id":"sdk-device-0")"), std::string::npos);
}

// A refresh at an unchanged epoch writes no log entry. The first refresh after a change logs the
// change once. Unplugging the camera that the live session is using stops that session, and the
// refresh logs that stop ahead of the epoch change.
TEST_F(DeviceCommandsOnSimulatedCamera, RefreshLogsTheEpochOnceAndStopsWhatRanOnAnUnpluggedCamera) {
  EXPECT_EQ(only_reply(harness_, "refresh_devices", "{}"), "json []");
  EXPECT_TRUE(log_raws().empty());

  const kvz::sim::CameraId camera = world_.plug_default_camera();
  ASSERT_TRUE(epoch_reaches(1));
  EXPECT_TRUE(
      only_reply(harness_, "refresh_devices", "{}").starts_with(R"(json [{"id":"usb:7c3e:4301:KVZ0123456789ABCDEF",)"));
  // A second refresh at the same epoch 1 must not log again. The log below still holds a single
  // entry.
  EXPECT_TRUE(only_reply(harness_, "refresh_devices", "{}").starts_with("json [{"));
  EXPECT_EQ(log_raws(),
            (std::vector<std::string>{"DEVICE_CONNECTION_CHANGED: SDK device-change epoch advanced from 0 to 1"}));

  // Makes FakeLive report a session on the plugged camera's serial, so that removing the camera
  // has a session to stop.
  live_->session_serial = "KVZ0123456789ABCDEF";
  world_.unplug(camera);
  ASSERT_TRUE(epoch_reaches(2));
  EXPECT_EQ(only_reply(harness_, "refresh_devices", "{}"), "json []");
  // The session is stopped exactly once, by serial, during the refresh that sees the removal.
  EXPECT_EQ(live_->calls(), (std::vector<std::string>{"stop session KVZ0123456789ABCDEF"}));
  EXPECT_EQ(log_raws(),
            (std::vector<std::string>{
                "DEVICE_CONNECTION_CHANGED: SDK device-change epoch advanced from 0 to 1",
                "RECORDING_STOPPED_DEVICE_REMOVED: active camera was removed; recording was finalized before session "
                "teardown",
                "DEVICE_CONNECTION_CHANGED: SDK device-change epoch advanced from 1 to 2"}));
  // The epoch is returned as a JSON string, "2", not as a JSON number.
  EXPECT_EQ(only_reply(harness_, "get_device_change_epoch", "{}"), R"(json "2")");
}

// Choosing uvc succeeds with null and sets the process-wide transport. Choosing ncm is refused
// with plain text instead.
TEST_F(DeviceCommandsOnSimulatedCamera, TheSdkTakesOnlyUvc) {
  EXPECT_EQ(only_reply(harness_, "set_capture_transport", R"({"transport":"uvc"})"), "json null");
  EXPECT_EQ(kvz_get_capture_transport(), KVZ_CAPTURE_TRANSPORT_UVC);
  EXPECT_EQ(only_reply(harness_, "set_capture_transport", R"({"transport":"ncm"})"),
            R"(reject "GUI capture supports UVC only")");
}

// Collects one reply per command into cases, then checks all of them against the page contract at
// the end. An ASSERT inside the lambda returns only from the lambda, so a failed call simply
// leaves its case out. The cases cover successes, a camera whose vendor control stalls, and two
// failure states.
TEST_F(DeviceCommandsOnSimulatedCamera, RepliesFollowThePagesContract) {
  std::vector<shell::testing_contract::ContractCase> cases;
  const auto call = [&](const std::string& command, const std::string& args) {
    shell::testing_dispatch::Replies replies;
    ASSERT_TRUE(harness_.call(command, args, replies));
    auto answers = replies.wait_for(1);
    ASSERT_EQ(answers.size(), 1u) << command;
    cases.push_back({command, answers.front().reply});
  };
  call("get_pelvaron_bootstrap", "{}");
  call("refresh_devices", "{}");
  // No epoch wait is needed here, because the refresh_devices call below enumerates again by
  // itself.
  world_.plug_default_camera("KVZ00000000000000A1");
  kvz::sim::CameraConfig stalled = kvz::sim::default_camera("KVZ00000000000000B2");
  stalled.control.stall_always = true;
  world_.plug(stalled);
  call("refresh_devices", "{}");
  call("get_pelvaron_bootstrap", "{}");
  call("get_device_change_epoch", "{}");
  call("capture_transport_capabilities", "{}");
  call("set_capture_transport", R"({"transport":"uvc"})");
  call("set_capture_transport", R"({"transport":"ncm"})");

  // Failures: no SDK context, then a poisoned SDK state.
  harness_.states->native = shell::make_native_state(
      shell::SdkApartmentReport{
          .sdk_error = "SDK apartment thread exited before reporting", .context = nullptr, .monitor_warning = {}},
      harness_.epoch, shell::testing_sides::sessionless_parts({.devices = std::make_shared<SdkDevices>()}));
  // The replacement state has no context, so this bootstrap carries the SDK error.
  call("get_pelvaron_bootstrap", "{}");
  // Poisons the SDK lock so that the next refresh meets a state failure, not a device failure.
  harness_.states->native->sdk.lock()->poison();
  call("refresh_devices", "{}");
  shell::testing_contract::expect_replies_follow_contract(cases);
  // cases[3] is the second bootstrap, taken after both cameras were plugged and refreshed. The
  // stalled camera sorts second by serial (A1 before B2), so its control warning is sdk-control-1.
  const std::string bootstrap = shell::testing_dispatch::describe(cases[3].reply);
  EXPECT_NE(bootstrap.find(R"("id":"sdk-control-1")"), std::string::npos) << bootstrap;
}

}  // namespace
}  // namespace devices
