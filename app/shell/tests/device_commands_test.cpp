// The device commands' compositions over a fake device side: capabilities
// from the inventory, and what a refresh stops and logs when the session's
// camera is gone.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/device_ops.h"
#include "app/shell/tests/dispatch_harness.h"
#include "app/shell/tests/fake_live.h"
#include "app/shell/tests/sessionless_sides.h"

namespace shell {
namespace {

using base::json::Ordered;
using testing_dispatch::Harness;
using testing_dispatch::only_reply;
using testing_live::FakeLive;

// Each inventory call records its refresh flag before the failure check, so a failed enumeration
// still shows up in `refreshes`. Each transport name is recorded and accepted.
class FakeDevices final : public testing_sides::NoDevices {
 public:
  DeviceInventory answer;
  std::optional<CommandError> failure;
  // One flag per inventory call, in call order; the tests read false for the bootstrap's cached
  // read and true for each refresh.
  std::vector<bool> refreshes;
  std::vector<std::string> transports;

  std::expected<DeviceInventory, CommandError> inventory(NativeState&, bool refresh) override {
    refreshes.push_back(refresh);
    if (failure) return std::unexpected(*failure);
    return answer;
  }
  std::expected<void, std::string> set_capture_transport(std::string_view name) override {
    transports.emplace_back(name);
    return {};
  }
};

// Writes what the shared order log should show; fails like the recording's stop when told.
class FakeRecording final : public testing_sides::NoRecording {
 public:
  // Shares the harness's FakeLive, so each stop can record which camera the session still held at
  // that moment; this is how a test shows the recording stopped before the session did.
  explicit FakeRecording(std::shared_ptr<FakeLive> live) : live_(std::move(live)) {}
  std::optional<CommandError> stop_failure;
  std::vector<std::string> seen;  // the live session's camera at each stop

  // The camera is recorded before the failure check, so a failed stop still counts as an attempt.
  // Success is an engaged optional holding JSON null.
  std::expected<std::optional<Ordered>, CommandError> stop_any_recording() override {
    seen.push_back(live_->session_serial.value_or("no session"));
    if (stop_failure) return std::unexpected(*stop_failure);
    return std::optional<Ordered>(Ordered(nullptr));
  }
  std::expected<Ordered, CommandError> stop_session_recording(std::string_view) override { return nullptr; }
  std::expected<Ordered, CommandError> recording_status(std::string_view) override { return nullptr; }

 private:
  std::shared_ptr<FakeLive> live_;
};

// The id is "usb:7c3e:4301:" plus the serial, e.g. "usb:7c3e:4301:KVZA". `control` sets both the
// control transport ("uvcVendor" or "unavailable") and depth-filter control.
DeviceRecord device(std::string serial, bool control) {
  return DeviceRecord{.id = "usb:7c3e:4301:" + serial,
                      .serial = serial,
                      .model = "Lumiquart R7X2",
                      .usb_identity = "7c3e:4301",
                      .backend = "v4l2",
                      .control_transport = control ? "uvcVendor" : "unavailable",
                      .firmware = std::nullopt,
                      .depth_filter_control_available = control};
}

// Preview and record support are written as nested "supported" flags; record support defaults to
// false.
Ordered profile(const std::string& serial, unsigned stream, bool preview, bool record = false) {
  Ordered out;
  out["deviceSerial"] = serial;
  out["previewSupport"]["supported"] = preview;
  out["recordSupport"]["supported"] = record;
  out["streamId"] = stream;
  return out;
}

// Replaces the harness's native state with one built from these fakes. It keeps the harness's
// epoch, so tests can advance the device-change epoch the state compares against.
struct DeviceHarness {
  DeviceHarness() {
    harness.states->native =
        make_native_state(SdkApartmentReport{}, harness.epoch,
                          NativeStateParts{.live_session = live, .recording = recording, .devices = devices});
  }
  // Flattens each entry to "code raw action-or-dash" plus " retryable" when set, e.g.
  // "DEVICE_CONNECTION_CHANGED SDK device-change epoch advanced from 0 to 3 actions.refresh
  // retryable".
  std::vector<std::string> log_codes() {
    std::vector<std::string> codes;
    const auto snapshot = diagnostics_snapshot(harness.states->native->diagnostics);
    for (const DiagnosticEntryView& view : snapshot.value()) {
      codes.push_back(view.entry.code + " " + view.entry.raw + " " + view.entry.action_key.value_or("-") +
                      (view.entry.retryable ? " retryable" : ""));
    }
    return codes;
  }
  std::shared_ptr<FakeLive> live = std::make_shared<FakeLive>();
  // Declared after `live` because it is built from it; members are initialized in declaration
  // order.
  std::shared_ptr<FakeRecording> recording = std::make_shared<FakeRecording>(live);
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  Harness harness;
};

// In these cases preview is true only where KVZA lists streams 2 and 3 as previewable; stream 1 or
// 4 changes nothing, and recording and device control stay false without record support or a
// control transport.
TEST(DeviceCommands, BootstrapCapabilitiesComeFromTheProfiles) {
  struct Case {
    std::vector<unsigned> previewable;
    bool preview;
  };
  for (const Case& c :
       {Case{{1, 2, 3}, true}, Case{{4, 2, 3}, true}, Case{{4, 2}, false}, Case{{1, 3}, false}, Case{{}, false}}) {
    DeviceHarness h;
    h.devices->answer.devices = {device("KVZA", false)};
    for (unsigned stream : c.previewable) h.devices->answer.profiles.push_back(profile("KVZA", stream, true));
    // Not previewable, or of a camera that is not listed: never counts.
    for (unsigned stream : {1u, 2u, 3u, 4u}) {
      h.devices->answer.profiles.push_back(profile("KVZA", stream, false));
      h.devices->answer.profiles.push_back(profile("KVZB", stream, true));
    }
    const std::string reply = only_reply(h.harness, "get_pelvaron_bootstrap", "{}");
    EXPECT_NE(reply.find(std::string(R"("runtimeCapabilities":{"preview":)") + (c.preview ? "true" : "false") +
                         R"(,"recording":false,"deviceControl":false})"),
              std::string::npos)
        << reply;
    // The bootstrap reads the inventory exactly once, without asking for a refresh.
    EXPECT_EQ(h.devices->refreshes, (std::vector<bool>{false}));
  }
  // A control-capable camera with one record-capable profile turns recording and device control
  // on, and the reply begins with "fixture":false.
  DeviceHarness h;
  h.devices->answer.devices = {device("KVZA", true)};
  h.devices->answer.profiles = {profile("KVZA", 1, false, true)};
  EXPECT_TRUE(
      only_reply(h.harness, "get_pelvaron_bootstrap", "{}")
          .starts_with(
              R"(json {"fixture":false,"runtimeCapabilities":{"preview":false,"recording":true,"deviceControl":true},)"));
}

// While the epoch stays at 0, refreshes log nothing. After it moves to 3, only the first refresh
// logs "from 0 to 3"; the second logs nothing more. Every refresh asks the inventory for a
// refresh, and no recording stop is attempted.
TEST(DeviceCommands, ARefreshWithoutAChangeLogsNothingAndTheFirstAfterOneLogsIt) {
  DeviceHarness h;
  h.devices->answer.devices = {device("KVZA", true)};
  const std::string devices =
      R"(json [{"id":"usb:7c3e:4301:KVZA","serial":"KVZA","model":"Lumiquart R7X2","usbIdentity":"7c3e:4301",)"
      R"("firmware":null,"state":"available","backend":"v4l2","controlTransport":"uvcVendor",)"
      R"("depthFilterControlAvailable":true}])";
  EXPECT_EQ(only_reply(h.harness, "refresh_devices", "{}"), devices);
  EXPECT_EQ(only_reply(h.harness, "refresh_devices", "{}"), devices);
  EXPECT_TRUE(h.log_codes().empty());
  h.harness.epoch->store(3);
  EXPECT_EQ(only_reply(h.harness, "refresh_devices", "{}"), devices);
  EXPECT_EQ(only_reply(h.harness, "refresh_devices", "{}"), devices);
  EXPECT_EQ(h.log_codes(), (std::vector<std::string>{
                               "DEVICE_CONNECTION_CHANGED SDK device-change epoch advanced from 0 to 3 actions.refresh "
                               "retryable"}));
  EXPECT_EQ(h.devices->refreshes, (std::vector<bool>{true, true, true, true}));
  EXPECT_TRUE(h.recording->seen.empty());
}

// The session's camera KVZGONE is missing from an inventory that lists only KVZA. One refresh
// stops the recording, then the session, and logs the removal before the epoch change.
TEST(DeviceCommands, AGoneCameraStopsTheRecordingThenTheSessionAndLogsBeforeTheEpoch) {
  DeviceHarness h;
  h.devices->answer.devices = {device("KVZA", true)};
  h.live->session_serial = "KVZGONE";
  h.harness.epoch->store(1);
  only_reply(h.harness, "refresh_devices", "{}");
  // The recording stopped while the session still ran; then the session went.
  EXPECT_EQ(h.recording->seen, (std::vector<std::string>{"KVZGONE"}));
  EXPECT_EQ(h.live->calls(), (std::vector<std::string>{"stop session KVZGONE"}));
  EXPECT_EQ(h.log_codes(),
            (std::vector<std::string>{"RECORDING_STOPPED_DEVICE_REMOVED active camera was removed; recording was "
                                      "finalized before session teardown actions.refresh retryable",
                                      "DEVICE_CONNECTION_CHANGED SDK device-change epoch advanced from 0 to 1 "
                                      "actions.refresh retryable"}));

  // A session whose camera is still there is left alone.
  h.live->session_serial = "KVZA";
  only_reply(h.harness, "refresh_devices", "{}");
  EXPECT_EQ(h.recording->seen.size(), 1u);
}

// Each step's failure is the reply unchanged, and the steps after it do not run.
TEST(DeviceCommands, RefreshRejectsWithTheFailureOfEachStep) {
  const CommandError recording_error =
      command_error("RECORDING_STATE_FAILED", ErrorSubsystem::record, "recording state lock failed");
  {
    DeviceHarness h;
    h.live->session_serial = "KVZGONE";
    h.recording->stop_failure = recording_error;
    // When the recording stop fails, the session is not stopped and nothing is logged, so logging
    // follows the stops.
    EXPECT_EQ(only_reply(h.harness, "refresh_devices", "{}"), "reject " + recording_error.to_json());
    EXPECT_TRUE(h.live->calls().empty());
    EXPECT_TRUE(h.log_codes().empty());
  }
  {
    DeviceHarness h;
    h.live->session_serial = "KVZGONE";
    h.live->stop_error = LiveSessionError(live_error::StateLock{});
    // A live-session stop failure is rejected with that error mapped by
    // live_session_command_error.
    EXPECT_EQ(only_reply(h.harness, "refresh_devices", "{}"),
              "reject " + live_session_command_error(live_error::StateLock{}).to_json());
  }
  {
    DeviceHarness h;
    h.devices->failure = command_error("DEVICE_ENUMERATION_FAILED", ErrorSubsystem::device, "gone");
    h.live->session_serial = "KVZGONE";
    EXPECT_EQ(only_reply(h.harness, "refresh_devices", "{}"), "reject " + h.devices->failure->to_json());
    // A failed enumeration rejects before the gone camera can be noticed, so no recording stop is
    // attempted.
    EXPECT_TRUE(h.recording->seen.empty());
  }
}

// The transport must be exactly "uvc": uppercase, "ncm", and "uvc" followed by a JSON-escaped NUL
// are all rejected before the SDK side sees them. Only the one accepted call is recorded.
TEST(DeviceCommands, OnlyLowerCaseUvcReachesTheSdk) {
  DeviceHarness h;
  for (const char* transport : {"UVC", "ncm", "uvc\\u0000"}) {
    EXPECT_EQ(only_reply(h.harness, "set_capture_transport", std::string(R"({"transport":")") + transport + "\"}"),
              R"(reject "GUI capture supports UVC only")");
  }
  EXPECT_EQ(only_reply(h.harness, "set_capture_transport", R"({"transport":"uvc"})"), "json null");
  EXPECT_EQ(h.devices->transports, (std::vector<std::string>{"uvc"}));
  EXPECT_EQ(only_reply(h.harness, "capture_transport_capabilities", "{}"), R"(json {"uvc":true,"ncm":false})");
}

// A plain Harness is built with an SDK error ("no SDK here"), so a refresh rejects with
// DEVICE_SDK_INITIALIZATION_FAILED instead of enumerating.
TEST(DeviceCommands, ABuildWithoutTheSdkSaysSo) {
  Harness harness;
  EXPECT_TRUE(only_reply(harness, "refresh_devices", "{}")
                  .starts_with(R"(reject {"code":"DEVICE_SDK_INITIALIZATION_FAILED",)"));
}

}  // namespace
}  // namespace shell
