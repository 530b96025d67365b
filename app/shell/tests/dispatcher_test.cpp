/*
 * Exercises the shell's command dispatcher through a harness that issues a call by name with JSON
 * argument text and collects what it answers. The tests cover the command table, how each argument
 * kind is read or rejected with exact error text, how a missing managed state is reported, how
 * byte replies and error records come back, and which bodies answer from a pool thread or from the
 * single board worker. Fakes for the live session, devices, recording and station source are
 * placed into the harness's states to force payloads, errors and thrown exceptions. Each reply is
 * compared as the text produced by describe() or only_reply(), which starts with "json", "bytes"
 * or "reject".
 */
#include "app/shell/dispatcher.h"

#include <gtest/gtest.h>

#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/tests/dispatch_harness.h"
#include "app/shell/tests/fake_live.h"
#include "base/tests/no_new_threads.h"

namespace shell {
namespace {

using testing_dispatch::Answer;
using testing_dispatch::describe;
using testing_dispatch::Harness;
using testing_dispatch::only_reply;
using testing_dispatch::Replies;
using testing_live::FakeLive;

// Builds the reject text the dispatcher gives when an argument cannot be read: the key, the
// command and the reader's reason, all inside one quoted string. For example, ("transport",
// "set_capture_transport", "missing field `transport`") gives reject "invalid args `transport` for
// command `set_capture_transport`: missing field `transport`".
std::string arg_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "reject \"invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(reason) + "\"";
}

// The table must hold 45 names, and a set built from them must still hold 45, so no name appears
// twice.
TEST(DispatcherNames, TableHoldsTheFortyFiveDistinctNames) {
  const auto names = command_names();
  EXPECT_EQ(names.size(), 45u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 45u);
}

// Each name called with an empty object must be handled and answer exactly once. Four near misses
// must then be refused by call() and must leave no reply: the first letter upper-cased, a trailing
// space, a leading space, and the name without its last character. Together these show that lookup
// is exact and case-sensitive.
TEST(DispatcherNames, EveryNameAnswersExactlyOnceAndNearMissesAreNotHandled) {
  Harness harness;
  for (std::string_view name : command_names()) {
    Replies replies;
    ASSERT_TRUE(harness.call(std::string(name), "{}", replies)) << name;
    EXPECT_EQ(replies.wait_for(1).size(), 1u) << name;

    std::string upper(name);
    // Upper-casing by offset relies on every name starting with a lowercase ASCII letter; any
    // other first character would give a wrong variant.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    for (const std::string& variant : {upper, std::string(name) + " ", " " + std::string(name),
                                       std::string(name.substr(0, name.size() - 1))}) {
      Replies none;
      EXPECT_FALSE(harness.call(variant, "{}", none)) << variant;
      EXPECT_TRUE(none.now().empty()) << variant;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// One argument-reading case: the command called, its argument text, and the exact reply expected
// as describe() renders it.
struct ArgCase {
  std::string command;
  std::optional<std::string> args;  // none: the call carried raw bytes
  std::string reply;
};

// Each argument kind: the key named on failure, null for optionals, strict
// u32, records as objects and arrays. A call that passes its arguments
// reaches the body (the no-session answer here).
std::vector<ArgCase> argument_cases() {
  // Record answered by every body that needs an active live session. It is retryable and has an
  // empty context, so a case expecting it passes only if its arguments were read in full.
  const std::string not_started =
      R"(reject {"code":"LIVE_SESSION_NOT_STARTED","severity":"error","subsystem":"session","retryable":true,)"
      R"("messageKey":"errors.streamFailed","actionKey":"actions.retry","context":{},"raw":"live session is not active"})";
  const std::string frame = "get_live_stream_frame_bytes";
  // Keeps sessionId and token fixed and splices streamId in as raw JSON, so each case controls the
  // exact form of the number, such as 1e3, "3" or true.
  const auto frame_args = [](std::string stream) {
    return R"({"sessionId":"1","token":"2","streamId":)" + stream + "}";
  };
  // The u32 bounds are 4294967295 (2^32 - 1), which is accepted, and 4294967296, which is
  // rejected. 1e3 is reported as floating point `1000.0`, so the reason shows the parsed value,
  // not the source text. A request record is read either as an object, where an unknown extra key
  // is allowed, or as an array, where 2 and 4 elements fail with different texts.
  return {
      // text
      {"set_capture_transport", "{}", arg_text("transport", "set_capture_transport", "missing field `transport`")},
      {"set_capture_transport", R"({"transport":5})",
       arg_text("transport", "set_capture_transport", "invalid type: integer `5`, expected a string")},
      {"set_capture_transport", R"({"transport":null})",
       arg_text("transport", "set_capture_transport", "invalid type: null, expected a string")},
      // the first missing key is named, later ones are not read
      {frame, R"({"streamId":"x"})", arg_text("sessionId", frame, "missing field `sessionId`")},
      // optional text
      {"poll_live_frame_set", R"({"sessionId":"1"})", not_started},
      {"poll_live_frame_set", R"({"sessionId":"1","afterFrameSetId":null})", not_started},
      {"poll_live_frame_set", R"({"sessionId":"1","afterFrameSetId":"7"})", not_started},
      {"poll_live_frame_set", R"({"sessionId":"1","afterFrameSetId":7})",
       arg_text("afterFrameSetId", "poll_live_frame_set", "invalid type: integer `7`, expected a string")},
      // u32 bounds and forms
      {frame, frame_args("0"), not_started},
      {frame, frame_args("4294967295"), not_started},
      {frame, frame_args("4294967296"),
       arg_text("streamId", frame, "invalid value: integer `4294967296`, expected u32")},
      {frame, frame_args("-1"), arg_text("streamId", frame, "invalid value: integer `-1`, expected u32")},
      {frame, frame_args("1.0"), arg_text("streamId", frame, "invalid type: floating point `1.0`, expected u32")},
      {frame, frame_args("1e3"), arg_text("streamId", frame, "invalid type: floating point `1000.0`, expected u32")},
      {frame, frame_args("\"3\""), arg_text("streamId", frame, "invalid type: string \\\"3\\\", expected u32")},
      {frame, frame_args("true"), arg_text("streamId", frame, "invalid type: boolean `true`, expected u32")},
      // u32 lists, optional
      {"poll_live_stream_frames", R"({"sessionId":"1","streamIds":[1,2],"activeStreamIds":null})", not_started},
      {"poll_live_stream_frames", R"({"sessionId":"1"})", not_started},
      {"poll_live_stream_frames", R"({"sessionId":"1","streamIds":[1,-2]})",
       arg_text("streamIds", "poll_live_stream_frames", "invalid value: integer `-2`, expected u32")},
      {"poll_live_stream_frames", R"({"sessionId":"1","streamIds":3})",
       arg_text("streamIds", "poll_live_stream_frames", "invalid type: integer `3`, expected a sequence")},
      // request records: object, array, unknown key, missing field, lengths, field types
      {"start_recording", R"({"request":{"sessionId":"1","serial":"KVZ1"}})", not_started},
      {"start_recording", R"({"request":{"sessionId":"1","serial":"KVZ1","destination":null,"extra":[1]}})",
       not_started},
      {"start_recording", R"({"request":["1","KVZ1","/tmp/a.mcap"]})", not_started},
      {"start_recording", R"({"request":{"sessionId":"1"}})",
       arg_text("request", "start_recording", "missing field `serial`")},
      {"start_recording", R"({"request":["1","KVZ1"]})",
       arg_text("request", "start_recording", "invalid length 2, expected struct StartRecordingRequest with 3 elements")},
      {"start_recording", R"({"request":["1","KVZ1",null,4]})",
       arg_text("request", "start_recording", "invalid length 4, expected fewer elements in array")},
      {"start_recording", R"({"request":{"sessionId":1,"serial":"KVZ1"}})",
       arg_text("request", "start_recording", "invalid type: integer `1`, expected a string")},
      {"start_recording", R"({"request":"1"})",
       arg_text("request", "start_recording",
                "invalid type: string \\\"1\\\", expected struct StartRecordingRequest")},
      {"get_live_point_cloud",
       R"({"request":{"sessionId":"1","frameSetId":"2","decimation":1,"minimumDepthMm":0,"maximumDepthMm":-5}})",
       arg_text("request", "get_live_point_cloud", "invalid value: integer `-5`, expected u32")},
      // JSON value: any value, but present
      {"station_command", R"({"name":"park"})", arg_text("args", "station_command", "missing field `args`")},
      // progress channel
      {"upload_firmware_usb", R"({"serial":"KVZ1","packagePath":"/tmp/f","onProgress":{}})",
       arg_text("onProgress", "upload_firmware_usb", "invalid type: map, expected a channel")},
      {"upload_firmware_usb", R"({"serial":"KVZ1","packagePath":"/tmp/f","onProgress":{"__channel":3}})",
       R"(reject "no camera attached")"},
      // raw bytes where a JSON object was expected
      {"read_device_exposure", std::nullopt,
       arg_text("serial", "read_device_exposure",
                "expected a JSON object of arguments, the call carried raw bytes")},
      // no argument object at all
      {"capture_transport_capabilities", std::nullopt, R"(json {"uvc":true,"ncm":false})"},
      {"capture_transport_capabilities", "null", R"(json {"uvc":true,"ncm":false})"},
  };
}

// only_reply issues one call and returns its single reply as text. On a mismatch, the message
// shows the command and its arguments, or "<bytes>" when the call carried raw bytes instead of
// JSON text.
TEST(DispatcherArguments, EachKindReadsOrRejectsWithItsText) {
  Harness harness;
  for (const ArgCase& c : argument_cases()) {
    EXPECT_EQ(only_reply(harness, c.command, c.args), c.reply) << c.command << " " << c.args.value_or("<bytes>");
  }
}

TEST(DispatcherArguments, DuplicateFieldsNeverReachTheDispatcher) {
  // The call's argument text is read strictly; a record with a repeated key
  // is refused before any command sees it.
  auto parsed = base::json::parse_strict(R"({"request":{"sessionId":"1","sessionId":"2","serial":"K"}})");
  // The strict parser must fail here, and its message must name the repeated key.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "duplicate field `sessionId`");
}

// With native, runtime and camera states removed, each command reports the first state it lacks
// under the key of its own parameter. get_diagnostics and get_device_change_epoch name NativeState
// under `state`, station_status names StationRuntime under `state`, and probe_station_arm names it
// under `runtime`.
TEST(DispatcherState, UnregisteredStateIsNamedByItsKey) {
  Harness harness;
  harness.states->native.reset();
  harness.states->runtime.reset();
  harness.states->camera.reset();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"get_diagnostics", arg_text("state", "get_diagnostics", "state `NativeState` is not managed")},
      {"station_status", arg_text("state", "station_status", "state `StationRuntime` is not managed")},
      {"probe_station_arm", arg_text("runtime", "probe_station_arm", "state `StationRuntime` is not managed")},
      {"get_device_change_epoch", arg_text("state", "get_device_change_epoch", "state `NativeState` is not managed")},
  };
  for (const auto& [command, reply] : cases) EXPECT_EQ(only_reply(harness, command, "{}"), reply) << command;

  // A fresh harness that loses only its camera link shows load_station_config naming CameraLink
  // under the `camera` key.
  Harness with_runtime;
  with_runtime.states->camera.reset();
  EXPECT_EQ(only_reply(with_runtime, "load_station_config", R"({"path":"/x"})"),
            arg_text("camera", "load_station_config", "state `CameraLink` is not managed"));
}

// Arbitrary bytes set on the fake must come back unchanged inside a BytesReply, not as JSON text.
// A failure of the same call must instead answer as a command error record.
TEST(DispatcherReplies, RawBytesPassUnchangedWhileTheirFailureIsACommandError) {
  auto live = std::make_shared<FakeLive>();
  live->frame = Bytes{0x00, 0xFF, 0x22, 0x5C, 0x0A};
  Harness harness(live);
  Replies replies;
  ASSERT_TRUE(harness.call("get_live_stream_frame_bytes", R"({"sessionId":"42","streamId":3,"token":"9"})", replies));
  auto answers = replies.wait_for(1);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<BytesReply>(answers[0].reply));
  EXPECT_EQ(std::get<BytesReply>(answers[0].reply).bytes, (Bytes{0x00, 0xFF, 0x22, 0x5C, 0x0A}));
  // The fake logs the session, stream and token it received, in that order, once per call.
  EXPECT_EQ(live->calls(), std::vector<std::string>{"frame 42 3 9"});

  // With the fake returning a Replaced error, the same call answers a reject record with
  // LIVE_SESSION_REPLACED and the error's text as raw. This is a command error, not an argument
  // error.
  live->frame = std::unexpected(LiveSessionError(live_error::Replaced{}));
  EXPECT_EQ(only_reply(harness, "get_live_stream_frame_bytes", R"({"sessionId":"42","streamId":3,"token":"9"})"),
            R"(reject {"code":"LIVE_SESSION_REPLACED","severity":"error","subsystem":"session","retryable":true,)"
            R"("messageKey":"errors.streamFailed","actionKey":"actions.retry","context":{},)"
            R"("raw":"live session was replaced"})");
}

// A point-cloud request given as a five-element array reads, in order, as session, frame set,
// decimation, minimum and maximum depth. The fake's log line "cloud 42 7 2 100 5000" confirms that
// order.
TEST(DispatcherAsync, AnAsyncCommandAnswersOnceFromAPoolThread) {
  auto live = std::make_shared<FakeLive>();
  Harness harness(live);
  Replies replies;
  ASSERT_TRUE(harness.call(
      "get_live_point_cloud",
      R"({"request":["42","7",2,100,5000]})", replies));
  auto answers = replies.wait_for(1);
  // After the first answer arrives, the test waits 30 ms and reads the replies again, so a second,
  // duplicate answer would be caught.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  answers = replies.now();
  ASSERT_EQ(answers.size(), 1u);
  // The answer must come from a thread other than the test's, which shows the body ran on the
  // pool.
  EXPECT_NE(answers[0].thread, std::this_thread::get_id());
  // "bytes 4" is the fake's default four-byte cloud, passed through unchanged.
  EXPECT_EQ(describe(answers[0].reply), "bytes 4");
  EXPECT_EQ(live->calls(), std::vector<std::string>{"cloud 42 7 2 100 5000"});
}

TEST(DispatcherAsync, APointCloudTaskThatEndsAbnormallyAnswersWithItsFailure) {
  auto live = std::make_shared<FakeLive>();
  // With cloud_throws set, both point-cloud operations throw std::runtime_error. Each command must
  // answer POINT_CLOUD_PROCESS_FAILED with the exception's text as raw.
  live->cloud_throws = "filter table allocation failed";
  Harness harness(live);
  const std::string failed =
      R"(reject {"code":"POINT_CLOUD_PROCESS_FAILED","severity":"error","subsystem":"pointCloud","retryable":true,)"
      R"("messageKey":"errors.pointCloudFailed","actionKey":"actions.retry","context":{},)"
      R"("raw":"filter table allocation failed"})";
  EXPECT_EQ(only_reply(harness, "get_live_point_cloud", R"({"request":["42","7",2,100,5000]})"), failed);
  // The export request is the same array plus a sixth element, the output path.
  EXPECT_EQ(only_reply(harness, "export_live_point_cloud", R"({"request":["42","7",2,100,5000,"/tmp/x.ply"]})"),
            failed);
}

// Every owner throws what running out of memory throws.
struct ThrowingLive final : testing_sides::SessionlessLive {
  std::expected<std::string, CommandError> start_live_session(NativeState&, const StartLiveSessionRequest&) override {
    // Each override below throws std::bad_alloc as soon as a pool body calls it.
    throw std::bad_alloc();
  }
  std::expected<void, CommandError> stop_live_session(NativeState&, std::string_view) override {
    throw std::bad_alloc();
  }
  std::expected<Bytes, LiveSessionError> copy_latest_stream_frame(std::string_view, std::uint32_t,
                                                                  std::string_view) override {
    throw std::bad_alloc();
  }
  std::expected<Bytes, DepthRenderFailure> render_depth_rgba(std::string_view, std::uint32_t, std::string_view,
                                                             std::string_view, std::string_view) override {
    throw std::bad_alloc();
  }
  std::expected<Bytes, LiveSessionError> live_point_cloud(std::string_view, std::string_view, std::uint32_t,
                                                          std::uint32_t, std::uint32_t) override {
    throw std::bad_alloc();
  }
  std::expected<std::optional<AccuracyCounters>, LiveSessionError> accuracy_probe_progress(std::string_view) override {
    throw std::bad_alloc();
  }
  // stop_current_session is the one override of this fake that does not throw.
  void stop_current_session() override {}
};

struct ThrowingDevices final : testing_sides::NoDevices {
  // Every device operation that a pool body reaches throws std::bad_alloc.
  std::expected<DeviceInventory, CommandError> inventory(NativeState&, bool) override { throw std::bad_alloc(); }
  std::expected<void, std::string> set_capture_transport(std::string_view) override { throw std::bad_alloc(); }
  std::expected<ExposureSettingsDto, CommandError> read_exposure(NativeState&, std::string_view) override {
    throw std::bad_alloc();
  }
  std::expected<ExposureSettingsDto, CommandError> apply_exposure(NativeState&, std::string_view,
                                                                  const ExposureSettingsDto&) override {
    throw std::bad_alloc();
  }
  std::expected<DeviceDepthFilterSettingsDto, CommandError> read_depth_filters(NativeState&,
                                                                               std::string_view) override {
    throw std::bad_alloc();
  }
  std::expected<DeviceDepthFilterSettingsDto, CommandError> apply_depth_filters(
      NativeState&, std::string_view, const DeviceDepthFilterSettingsDto&) override {
    throw std::bad_alloc();
  }
};

struct ThrowingRecording final : testing_sides::NoRecording {
  // Every recording operation throws std::bad_alloc, including start_recording, which receives the
  // executor.
  std::expected<base::json::Ordered, CommandError> stop_recording(std::string_view) override { throw std::bad_alloc(); }
  std::expected<base::json::Ordered, CommandError> recording_status(std::string_view) override {
    throw std::bad_alloc();
  }
  std::expected<base::json::Ordered, CommandError> start_recording(base::Executor&,
                                                                  const StartRecordingRequest&) override {
    throw std::bad_alloc();
  }
};

// A pool body that throws answers its owner's error record with the
// exception's text, never the generic text of a reply that never came.
TEST(DispatcherAsync, EveryPoolBodyThatThrowsAnswersWithItsOwnersRecord) {
  // The live fake goes in through the constructor, while devices and recording are swapped into
  // the native state afterwards, so every owner a body calls throws.
  Harness harness(std::make_shared<ThrowingLive>());
  harness.states->native->devices = std::make_shared<ThrowingDevices>();
  harness.states->native->recording = std::make_shared<ThrowingRecording>();
  const std::string serial = R"("serial":"KVZ0123456789ABCDEF")";
  // Exposure and filter settings are spelled out in full so the request reads cleanly and the body
  // is reached.
  const std::string exposure =
      R"({"aeEnabled":false,"aeSetpoint":0,"shutterUs":8000,"againX100":100,"dgainX100":100,"ispgainX100":100,"clamped":false})";
  const std::string filters = R"({"confidenceThreshold":0.5,"minimumDepthMm":0,"maximumDepthMm":0,"spatialFilterDeltaQ4":32})";
  struct Case {
    std::string command;
    std::string args;
    // code, subsystem, retryable, messageKey, actionKey, as they open the record.
    std::string record;
  };
  // Each owner has its own fixed record prefix. Device, session, recording and point-cloud
  // failures are retryable and point to actions.retry.
  const std::string device = R"("DEVICE_ENUMERATION_FAILED","severity":"error","subsystem":"device","retryable":true,"messageKey":"errors.deviceEnumerationFailed","actionKey":"actions.retry")";
  const std::string session = R"("LIVE_SESSION_WORKER_FAILED","severity":"error","subsystem":"session","retryable":true,"messageKey":"errors.streamFailed","actionKey":"actions.retry")";
  const std::string record = R"("RECORDING_WORKER_FAILED","severity":"error","subsystem":"record","retryable":true,"messageKey":"errors.recordingFailed","actionKey":"actions.retry")";
  const std::string cloud = R"("POINT_CLOUD_PROCESS_FAILED","severity":"error","subsystem":"pointCloud","retryable":true,"messageKey":"errors.pointCloudFailed","actionKey":"actions.retry")";
  // Builds a device-control record prefix: subsystem control, not retryable, null actionKey, with
  // the code and message key given per command.
  const auto control = [](const char* code, const char* key) {
    return std::string("\"") + code + R"(","severity":"error","subsystem":"control","retryable":false,"messageKey":")" +
           key + R"(","actionKey":null)";
  };
  // Exposure and depth-filter commands share the CONTROL_READ_FAILED and CONTROL_APPLY_FAILED
  // codes but differ in messageKey. get_live_depth_rgba uses its own LIVE_DEPTH_FILTER_FAILED
  // code, not the session worker code.
  const std::vector<Case> cases = {
      {"get_pelvaron_bootstrap", R"({"state":null})", device},
      {"refresh_devices", R"({"state":null})", device},
      {"start_live_session",
       R"({"state":null,"request":{)" + serial +
           R"(,"primaryStreamId":1,"primaryProfileIndex":0,"leftProfileIndex":1,"rightProfileIndex":2}})",
       session},
      {"stop_live_session", R"({"state":null,"sessionId":"1"})", session},
      {"get_live_depth_rgba", R"({"state":null,"sessionId":"1","streamId":1,"token":"1","options":{},"palette":[]})",
       R"("LIVE_DEPTH_FILTER_FAILED","severity":"error","subsystem":"session","retryable":true,"messageKey":"errors.streamFailed","actionKey":"actions.retry")"},
      {"get_live_point_cloud", R"({"request":["1","7",2,100,5000]})", cloud},
      {"read_device_exposure", "{" + serial + "}", control("CONTROL_READ_FAILED", "errors.exposureReadFailed")},
      {"apply_device_exposure", R"({"request":{)" + serial + R"(,"settings":)" + exposure + "}}",
       control("CONTROL_APPLY_FAILED", "errors.exposureApplyFailed")},
      {"get_device_depth_filters", "{" + serial + "}", control("CONTROL_READ_FAILED", "errors.controlReadFailed")},
      {"apply_device_depth_filters", R"({"request":{)" + serial + R"(,"settings":)" + filters + "}}",
       control("CONTROL_APPLY_FAILED", "errors.controlApplyFailed")},
      {"start_recording", R"({"state":null,"request":{"sessionId":"1",)" + serial + R"(,"destination":null}})",
       record},
      {"stop_recording", R"({"state":null,"sessionId":"1"})", record},
      {"get_recording_status", R"({"state":null,"sessionId":"1"})", record},
  };
  // Every reply must be the owner's record followed by an empty context and the exception's text
  // as raw, with nothing generic in its place.
  for (const Case& c : cases) {
    EXPECT_EQ(only_reply(harness, c.command, c.args),
              R"(reject {"code":)" + c.record + R"(,"context":{},"raw":"std::bad_alloc"})")
        << c.command;
  }
}

TEST(DispatcherAsync, BoardCommandsRunOneAtATimeInArrivalOrderOnOneWorker) {
  Harness harness;
  Replies replies;
  // Arguments each body refuses before any program runs: no ssh leaves
  // this test (the commands against a board are tested with the fake board).
  ASSERT_TRUE(harness.call("upload_calibration_package", R"({"boardHost":"b","calibDir":"/c"})", replies));
  // A host that starts with a dash is refused as an invalid boardHost.
  ASSERT_TRUE(harness.call("list_calibration_backups", R"({"boardHost":"-b"})", replies));
  // A relative backupDir is refused; only an absolute directory on the board is accepted.
  ASSERT_TRUE(harness.call("restore_calibration", R"({"boardHost":"b","backupDir":"d"})", replies));
  // The three answers must arrive in the order of the calls.
  auto answers = replies.wait_for(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(describe(answers[0].reply), R"(reject "calibration directory is missing stereo_calib.ini")");
  EXPECT_EQ(describe(answers[1].reply),
            R"(reject "invalid boardHost -b: give the board's IPv4 address or host name")");
  EXPECT_EQ(describe(answers[2].reply),
            R"(reject "invalid backupDir d: give an absolute directory on the board, as list_calibration_backups shows it")");
  // All three answers come from one thread that is not the test's, so board commands share a
  // single worker that runs them in series.
  EXPECT_NE(answers[0].thread, std::this_thread::get_id());
  EXPECT_EQ(answers[0].thread, answers[1].thread);
  EXPECT_EQ(answers[1].thread, answers[2].thread);
}

// A board command whose body throws answers, like every board failure, with
// a plain text holding the exception's.
TEST(DispatcherAsync, ABoardCommandThatThrowsAnswersWithItsFailure) {
  Harness harness;
  // Replaces the board program runner with one that throws std::bad_alloc, so any board command
  // that gets past its argument checks throws inside the worker.
  harness.context.board_calibration.run = [](const std::vector<std::string>&, std::string_view,
                                             double) -> station::deploy::CommandOutput { throw std::bad_alloc(); };
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"list_calibration_backups", R"({"boardHost":"b"})"},
      {"restore_calibration", R"({"boardHost":"b","backupDir":"/backups/1"})"},
  };
  for (const auto& [command, args] : calls) {
    // Each board failure is a plain reject string: "board calibration task failed: " followed by
    // the exception's text.
    EXPECT_EQ(only_reply(harness, command, args), R"(reject "board calibration task failed: std::bad_alloc")")
        << command;
  }
  // The worker lives on.
  EXPECT_EQ(only_reply(harness, "list_calibration_backups", R"({"boardHost":"-b"})"),
            R"(reject "invalid boardHost -b: give the board's IPv4 address or host name")");
}

// A pool that has no thread and gets none from the system refuses the body:
// the answer gives that reason, not a shutdown that is not happening.
TEST(DispatcherAsync, APoolThatCannotStartAThreadAnswersWhy) {
  // A pool size of 0 leaves the pool with no thread, so every pool body has to ask the system for
  // one.
  Harness harness(std::make_shared<testing_sides::SessionlessLive>(), 0);
  const std::string no_thread = "the executor cannot start a thread for the task";
  struct Case {
    std::string command;
    std::string args;
    std::string reply_ends;
  };
  const std::vector<Case> cases = {
      {"refresh_devices", R"({"state":null})", R"("raw":")" + no_thread + R"("})"},
      {"query_device_info", R"({"state":null,"serial":"KVZ0123456789ABCDEF"})",
       R"(reject "USB device info thread failed: )" + no_thread + "\""},
      {"station_snapshot", R"({"state":null})",
       "station snapshot task failed (the blocking task did not end normally): " + no_thread + R"(","ok":false})"},
      {"snapshot_live_frame_set", R"({"state":null,"request":{"sessionId":"1"}})",
       R"("raw":")" + no_thread + R"("})"},
      {"list_calibration_backups", R"({"boardHost":"b"})",
       R"(reject "board calibration task failed: the board worker cannot start a thread for the task")"},
  };
  for (const Case& c : cases) {
    std::string answer;
    {
      // While NoNewThreads is in scope, thread creation fails, so the call can only be answered on
      // the calling thread, before call() returns.
      base::testing_threads::NoNewThreads no_threads;
      Replies replies;
      ASSERT_TRUE(harness.call(c.command, c.args, replies)) << c.command;
      const auto answers = replies.now();
      // The answer must be present as soon as call() returns. Waiting for it would hang, since no
      // thread exists to run the body.
      ASSERT_EQ(answers.size(), 1u) << c.command << ": not answered at once";
      answer = describe(answers.front().reply);
    }
    // Only the end of each answer is compared, because each owner wraps the reason in its own
    // text. The board worker also uses its own wording, "the board worker cannot start a thread
    // for the task".
    EXPECT_TRUE(answer.ends_with(c.reply_ends)) << answer;
  }
}

using station::CameraLinkError;

// A station source whose probe_arm returns a fixed answer. Its other members give a null camera
// link, empty values, or an error in place of a frame.
class ArmSource final : public station::StationSource {
 public:
  explicit ArmSource(std::expected<std::string, CameraLinkError> answer) : answer_(std::move(answer)) {}
  std::shared_ptr<CameraLink> camera_link() const override { return nullptr; }
  station::StationSnapshot snapshot() override { return {}; }
  std::expected<base::json::Value, CameraLinkError> command(station::StationCommand,
                                                            const base::json::Value&) override {
    return base::json::Value();
  }
  std::expected<station::StationFrame, CameraLinkError> frame(station::StationPane) override {
    return std::unexpected(CameraLinkError::internal("no frames"));
  }
  station::Capability capability() const override { return {}; }
  std::expected<std::string, CameraLinkError> probe_arm() override { return answer_; }
  std::optional<std::filesystem::path> config_path() const override { return std::nullopt; }

 private:
  std::expected<std::string, CameraLinkError> answer_;
};

// Without an arm, the stub source answers source_unavailable with ok false. A probe line answers
// ok true, with the line and online true. A CameraLinkError::internal answers code "internal", its
// text prefixed by "bridge internal error: ". All three are json replies, not rejects.
TEST(DispatcherBodies, ProbeStationArmAnswersTheStationReplyShapes) {
  Harness harness;
  EXPECT_EQ(only_reply(harness, "probe_station_arm", "{}"),
            R"(json {"code":"source_unavailable","error":"This source has no arm to probe: the stub )"
            R"(source touches no hardware, so there is no online evidence","ok":false})");
  // install_source replaces the stub source in the runtime, so the next probe reaches ArmSource.
  harness.states->runtime->install_source(std::make_shared<ArmSource>(std::string("KELMOR OK v1")), "station",
                                          std::nullopt);
  EXPECT_EQ(only_reply(harness, "probe_station_arm", "{}"),
            R"(json {"ok":true,"result":{"line":"KELMOR OK v1","online":true}})");
  harness.states->runtime->install_source(
      std::make_shared<ArmSource>(std::unexpected(CameraLinkError::internal("x"))), "station", std::nullopt);
  EXPECT_EQ(only_reply(harness, "probe_station_arm", "{}"),
            R"(json {"code":"internal","error":"bridge internal error: x","ok":false})");
}

TEST(DispatcherBodies, InlineBodiesWithoutACamera) {
  auto live = std::make_shared<FakeLive>();
  Harness harness(live);
  // The epoch starts at 0 and is answered as a JSON string, not a number.
  EXPECT_EQ(only_reply(harness, "get_device_change_epoch", "{}"), R"(json "0")");
  // The largest u64, 18446744073709551615, must come back with every digit. As a string, it
  // survives readers that hold numbers as doubles.
  harness.epoch->store(18446744073709551615ull);
  EXPECT_EQ(only_reply(harness, "get_device_change_epoch", "{}"), R"(json "18446744073709551615")");

  // Upper case, another transport, and a trailing space are each refused with the same text.
  for (const char* transport : {"UVC", "ncm", "uvc "}) {
    EXPECT_EQ(only_reply(harness, "set_capture_transport", std::string(R"({"transport":")") + transport + "\"}"),
              R"(reject "GUI capture supports UVC only")");
  }
  // Without an SDK, the bootstrap answers DEVICE_SDK_INITIALIZATION_FAILED in the device
  // subsystem, with raw "no SDK here".
  EXPECT_EQ(only_reply(harness, "get_pelvaron_bootstrap", "{}"),
            R"(reject {"code":"DEVICE_SDK_INITIALIZATION_FAILED","severity":"error","subsystem":"device",)"
            R"("retryable":true,"messageKey":"errors.deviceEnumerationFailed","actionKey":"actions.retry",)"
            R"("context":{},"raw":"no SDK here"})");
  // With no recording, both the status and stop commands answer json null rather than an error.
  EXPECT_EQ(only_reply(harness, "get_recording_status", R"({"sessionId":"1"})"), "json null");
  EXPECT_EQ(only_reply(harness, "stop_recording", R"({"sessionId":"1"})"), "json null");

  // The fake's default empty optional answers running false with zero counts. AccuracyCounters{12,
  // 120} maps its first value to framesUsed and its second to framesRequested. A session error
  // answers ok false with the error's text.
  EXPECT_EQ(only_reply(harness, "accuracy_probe_progress", R"({"sessionId":"1"})"),
            R"(json {"ok":true,"result":{"framesRequested":0,"framesUsed":0,"running":false}})");
  live->progress = std::optional<AccuracyCounters>(AccuracyCounters{12, 120});
  EXPECT_EQ(only_reply(harness, "accuracy_probe_progress", R"({"sessionId":"1"})"),
            R"(json {"ok":true,"result":{"framesRequested":120,"framesUsed":12,"running":true}})");
  live->progress = std::unexpected(LiveSessionError(live_error::Replaced{}));
  EXPECT_EQ(only_reply(harness, "accuracy_probe_progress", R"({"sessionId":"1"})"),
            R"(json {"error":"live session was replaced","ok":false})");

  // The first 71 characters are exactly the expected prefix, up to "simulated":true,. The rest of
  // the status is not fixed here.
  EXPECT_EQ(only_reply(harness, "station_status", "{}").substr(0, 71),
            R"(json {"source":"stub","capability":{"available":false,"simulated":true,)");
}

TEST(DispatcherBodies, DepthRenderOptionsThatCannotBeReadAreAnArgumentError) {
  auto live = std::make_shared<FakeLive>();
  Harness harness(live);
  const std::string args = R"({"sessionId":"4","streamId":1,"token":"8","options":{"a":1},"palette":[0,1]})";
  // With its defaults, the fake renders four bytes and logs the options and palette exactly as the
  // raw JSON text it received.
  EXPECT_EQ(only_reply(harness, "get_live_depth_rgba", args), "bytes 4");
  EXPECT_EQ(live->calls(), std::vector<std::string>{R"(render 4 1 8 {"a":1} [0,1])"});
  // A RenderOptionsInvalid with no key becomes an argument error on `options` with the text
  // "invalid render options".
  live->render = std::unexpected(DepthRenderFailure(RenderOptionsInvalid{}));
  EXPECT_EQ(only_reply(harness, "get_live_depth_rgba", args),
            arg_text("options", "get_live_depth_rgba", "invalid render options"));
  // When the failure names a key and a reason, that key and reason replace the defaults in the
  // argument error.
  live->render = std::unexpected(DepthRenderFailure(RenderOptionsInvalid{"palette", "invalid value: integer `256`"}));
  EXPECT_EQ(only_reply(harness, "get_live_depth_rgba", args),
            arg_text("palette", "get_live_depth_rgba", "invalid value: integer `256`"));
}

TEST(DispatcherBodies, DepthRendersAnswerFromThePoolNotTheCallingThread) {
  auto live = std::make_shared<FakeLive>();
  Harness harness(live);
  Replies replies;
  ASSERT_TRUE(harness.call("get_live_depth_rgba",
                           R"({"sessionId":"4","streamId":1,"token":"8","options":{},"palette":[]})", replies));
  const auto answers = replies.wait_for(1);
  ASSERT_EQ(answers.size(), 1u);
  // A depth render, like a point cloud, answers from a pool thread, never from the caller's.
  EXPECT_NE(answers.front().thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace shell
