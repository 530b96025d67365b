/*
 * Pins the exact JSON text of every CommandError constructor and of every live-session error
 * mapping, byte for byte. Two table builders produce ErrorCase rows, and the TESTs loop over them
 * with the row name as trace, so a failure names its case. Further tests cover context key order,
 * invalid UTF-8 in raw text and control-character escaping.
 */
#include "app/shell/command_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/live_session_error.h"
#include "base/executor.h"

namespace shell {
namespace {

// One table row: a label for SCOPED_TRACE, the error as built, and the exact compact text
// expected, with keys in the fixed order code, severity, subsystem, retryable, messageKey,
// actionKey, context, raw.
struct ErrorCase {
  std::string name;
  CommandError error;
  std::string json;
};

// Every constructor of the record, against the exact text the page receives.
std::vector<ErrorCase> constructor_cases() {
  // The rows show the general constructors' defaults: severity "error", retryable true, actionKey
  // "actions.retry" and an empty context. The message key follows the subsystem: record gives
  // recordingFailed, session and stream give streamFailed, device gives deviceEnumerationFailed,
  // control gives controlApplyFailed. The control rows at the end use retryable false, a null
  // actionKey and the key they are given. The first raw text holds a quote, a backslash, a newline
  // and a tab, so its expected form shows the escaping. The os-error rows use a R"j( delimiter
  // because their text contains )" .
  return {
      {"command_error",
       command_error("SNAPSHOT_WORKER_FAILED", ErrorSubsystem::record, "worker \"w\\1\"\n\tended"),
       R"({"code":"SNAPSHOT_WORKER_FAILED","severity":"error","subsystem":"record","retryable":true,)"
       R"("messageKey":"errors.recordingFailed","actionKey":"actions.retry","context":{},)"
       R"("raw":"worker \"w\\1\"\n\tended"})"},
      {"command_error_from_text",
       command_error_from_text("LIVE_SESSION_REPLACED", ErrorSubsystem::session, std::string("gone")),
       R"({"code":"LIVE_SESSION_REPLACED","severity":"error","subsystem":"session","retryable":true,)"
       R"("messageKey":"errors.streamFailed","actionKey":"actions.retry","context":{},"raw":"gone"})"},
      {"command_error stream",
       command_error("STREAM_X", ErrorSubsystem::stream, "s"),
       R"({"code":"STREAM_X","severity":"error","subsystem":"stream","retryable":true,)"
       R"("messageKey":"errors.streamFailed","actionKey":"actions.retry","context":{},"raw":"s"})"},
      {"command_error device",
       command_error("DEVICE_X", ErrorSubsystem::device, "d"),
       R"({"code":"DEVICE_X","severity":"error","subsystem":"device","retryable":true,)"
       R"("messageKey":"errors.deviceEnumerationFailed","actionKey":"actions.retry","context":{},"raw":"d"})"},
      {"command_error control default key",
       command_error("CONTROL_X", ErrorSubsystem::control, "c"),
       R"({"code":"CONTROL_X","severity":"error","subsystem":"control","retryable":true,)"
       R"("messageKey":"errors.controlApplyFailed","actionKey":"actions.retry","context":{},"raw":"c"})"},
      {"task_failure_command_error",
       task_failure_command_error("SNAPSHOT_WORKER_FAILED", ErrorSubsystem::record,
                                  base::TaskFailure{"task panicked: boom"}),
       R"({"code":"SNAPSHOT_WORKER_FAILED","severity":"error","subsystem":"record","retryable":true,)"
       R"("messageKey":"errors.recordingFailed","actionKey":"actions.retry","context":{},)"
       R"("raw":"task panicked: boom"})"},
      {"url_parse_command_error",
       url_parse_command_error("relative URL without a base"),
       R"({"code":"POINT_CLOUD_PROCESS_FAILED","severity":"error","subsystem":"pointCloud","retryable":true,)"
       R"("messageKey":"errors.pointCloudFailed","actionKey":"actions.retry","context":{},)"
       R"("raw":"relative URL without a base"})"},
      {"sdk_state_lock_error",
       sdk_state_lock_error(base::Poisoned{}),
       R"({"code":"DEVICE_SDK_STATE_FAILED","severity":"error","subsystem":"device","retryable":true,)"
       R"("messageKey":"errors.deviceEnumerationFailed","actionKey":"actions.retry","context":{},)"
       R"("raw":"poisoned lock: another task failed inside"})"},
      {"diagnostics_state_lock_error",
       diagnostics_state_lock_error(base::Poisoned{}),
       R"({"code":"DIAGNOSTICS_STATE_FAILED","severity":"error","subsystem":"diagnostics","retryable":true,)"
       R"("messageKey":"errors.diagnosticsFailed","actionKey":"actions.retry","context":{},)"
       R"("raw":"poisoned lock: another task failed inside"})"},
      {"diagnostics_serialize_error",
       diagnostics_serialize_error("invalid UTF-8 byte at index 3"),
       R"({"code":"DIAGNOSTICS_EXPORT_SERIALIZE_FAILED","severity":"error","subsystem":"diagnostics",)"
       R"("retryable":true,"messageKey":"errors.diagnosticsFailed","actionKey":"actions.retry","context":{},)"
       R"("raw":"invalid UTF-8 byte at index 3"})"},
      {"diagnostics_io_error write",
       diagnostics_io_error("DIAGNOSTICS_EXPORT_WRITE_FAILED", 28),
       R"({"code":"DIAGNOSTICS_EXPORT_WRITE_FAILED","severity":"error","subsystem":"diagnostics",)"
       R"("retryable":true,"messageKey":"errors.diagnosticsFailed","actionKey":"actions.retry","context":{},)"
       R"j("raw":"No space left on device (os error 28)"})j"},
      {"diagnostics_io_error finalize",
       diagnostics_io_error("DIAGNOSTICS_EXPORT_FINALIZE_FAILED", 18),
       R"({"code":"DIAGNOSTICS_EXPORT_FINALIZE_FAILED","severity":"error","subsystem":"diagnostics",)"
       R"("retryable":true,"messageKey":"errors.diagnosticsFailed","actionKey":"actions.retry","context":{},)"
       R"j("raw":"Invalid cross-device link (os error 18)"})j"},
      {"downloads_unavailable_error",
       downloads_unavailable_error(std::string("no downloads directory")),
       R"({"code":"CAPTURE_DOWNLOADS_UNAVAILABLE","severity":"error","subsystem":"record","retryable":true,)"
       R"("messageKey":"errors.recordingFailed","actionKey":"actions.retry","context":{},)"
       R"("raw":"no downloads directory"})"},
      {"point_cloud_command_error",
       point_cloud_command_error(point_cloud_error::OutputExists{"/tmp/cloud.ply"}),
       R"({"code":"POINT_CLOUD_PROCESS_FAILED","severity":"error","subsystem":"pointCloud","retryable":true,)"
       R"("messageKey":"errors.pointCloudFailed","actionKey":"actions.retry","context":{},)"
       R"("raw":"point-cloud output already exists: /tmp/cloud.ply"})"},
      {"command_error_from_live_session",
       command_error_from_live_session("LIVE_SESSION_NOT_STARTED", ErrorSubsystem::session, live_error::NotActive{}),
       R"({"code":"LIVE_SESSION_NOT_STARTED","severity":"error","subsystem":"session","retryable":true,)"
       R"("messageKey":"errors.streamFailed","actionKey":"actions.retry","context":{},)"
       R"("raw":"live session is not active"})"},
      {"control_command_error",
       control_command_error("CONTROL_APPLY_MISMATCH", "errors.controlApplyMismatch", "read back 12, wrote 10"),
       R"({"code":"CONTROL_APPLY_MISMATCH","severity":"error","subsystem":"control","retryable":false,)"
       R"("messageKey":"errors.controlApplyMismatch","actionKey":null,"context":{},)"
       R"("raw":"read back 12, wrote 10"})"},
      {"control_state_lock_error",
       control_state_lock_error("errors.controlReadFailed", base::Poisoned{}),
       R"({"code":"CONTROL_STATE_FAILED","severity":"error","subsystem":"control","retryable":false,)"
       R"("messageKey":"errors.controlReadFailed","actionKey":null,"context":{},)"
       R"("raw":"poisoned lock: another task failed inside"})"},
  };
}

// Builds an expected object with severity "error", actionKey "actions.retry" and an empty context.
// The raw text is spliced in without escaping, so it only suits texts with no quote, backslash or
// control character.
std::string json_of(const std::string& code, const std::string& subsystem, bool retryable, const std::string& key,
                    const std::string& raw) {
  return R"({"code":")" + code + R"(","severity":"error","subsystem":")" + subsystem +
         R"(","retryable":)" + (retryable ? "true" : "false") + R"(,"messageKey":")" + key +
         R"(","actionKey":"actions.retry","context":{},"raw":")" + raw + R"("})";
}

// Every LiveSessionError variant (and through it every DepthProcessingError
// and PointCloudError variant) as live_session_command_error maps it.
std::vector<ErrorCase> live_session_cases() {
  // All session-subsystem rows share this message key, whatever their code or retryability.
  const std::string session_key = "errors.streamFailed";
  const std::string cloud_key = "errors.pointCloudFailed";
  // Each row supplies its own code and retryable flag; the subsystem is always "session".
  auto session = [&](std::string name, LiveSessionError e, std::string code, bool retryable, std::string raw) {
    return ErrorCase{name, live_session_command_error(e), json_of(code, "session", retryable, session_key, raw)};
  };
  // Every depth error maps to LIVE_DEPTH_FILTER_FAILED, not retryable, and its raw text is the
  // depth error's own text with no prefix.
  auto depth = [&](std::string name, DepthProcessingError e, std::string raw) {
    return session(name, live_error::Depth{std::move(e)}, "LIVE_DEPTH_FILTER_FAILED", false, raw);
  };
  // Unlike depth errors, point-cloud errors leave the session subsystem: they are "pointCloud",
  // POINT_CLOUD_PROCESS_FAILED and retryable.
  auto cloud = [&](std::string name, PointCloudError e, std::string raw) {
    return ErrorCase{name, live_session_command_error(live_error::PointCloud{std::move(e)}),
                json_of("POINT_CLOUD_PROCESS_FAILED", "pointCloud", true, cloud_key, raw)};
  };
  // Retryable true appears only for NotActive, Replaced, FrameSetReplaced, WorkerFailed and
  // StateLock. PointCloudUnavailable is in the pointCloud subsystem but has its own code and is
  // not retryable. Carried details get a fixed prefix, as with "invalid strict session selection:
  // " plus the selection text.
  return {
      session("NotActive", live_error::NotActive{}, "LIVE_SESSION_NOT_STARTED", true, "live session is not active"),
      session("Replaced", live_error::Replaced{}, "LIVE_SESSION_REPLACED", true, "live session was replaced"),
      session("FrameSetReplaced", live_error::FrameSetReplaced{}, "LIVE_FRAME_SET_REPLACED", true,
              "requested frame set was replaced by a newer frame"),
      session("MemberMissing", live_error::MemberMissing{}, "LIVE_FRAME_SET_MEMBER_MISSING", false,
              "requested stream is not a member of the strict frame set"),
      session("DepthSampleOutOfRange", live_error::DepthSampleOutOfRange{}, "LIVE_DEPTH_SAMPLE_OUT_OF_RANGE", false,
              "depth sample coordinate is outside the strict FrameSet"),
      session("DepthPayloadInvalid", live_error::DepthPayloadInvalid{}, "LIVE_DEPTH_PAYLOAD_INVALID", false,
              "strict Depth16 member has an invalid payload"),
      session("InvalidSelection", live_error::InvalidSelection{"primary stream 2 is not Depth"},
              "LIVE_SESSION_INVALID_SELECTION", false,
              "invalid strict session selection: primary stream 2 is not Depth"),
      session("WorkerFailed", live_error::WorkerFailed{"pipeline stopped"}, "LIVE_SESSION_WORKER_FAILED", true,
              "live session worker failed: pipeline stopped"),
      session("StateLock", live_error::StateLock{}, "LIVE_SESSION_STATE_FAILED", true,
              "live session state lock failed"),
      ErrorCase{"PointCloudUnavailable", live_session_command_error(live_error::PointCloudUnavailable{}),
           json_of("POINT_CLOUD_UNAVAILABLE", "pointCloud", false, cloud_key,
                   "point cloud is unavailable for this strict session")},
      depth("Depth/PayloadGeometry", depth_error::PayloadGeometry{},
            "Depth16 payload does not match its profile stride and geometry"),
      depth("Depth/InvalidDisplayRange", depth_error::InvalidDisplayRange{},
            "depth display range must satisfy 0 < minimum < maximum <= 65535"),
      depth("Depth/InvalidPalette", depth_error::InvalidPalette{},
            "depth display palette must contain 256 RGBA entries"),
      depth("Depth/GeometryOverflow", depth_error::GeometryOverflow{},
            "depth processing geometry overflows this host"),
      depth("Depth/SdkFilter", depth_error::SdkFilter{"INVALID_ARGUMENT: radius"},
            "SDK depth filter failed: INVALID_ARGUMENT: radius"),
      cloud("PointCloud/NotDepth16", point_cloud_error::NotDepth16{},
            "point cloud requires a Depth16 strict frame-set member"),
      cloud("PointCloud/InvalidDecimation", point_cloud_error::InvalidDecimation{},
            "point-cloud decimation must be one of 1, 2, 4, or 8"),
      cloud("PointCloud/InvalidClipRange", point_cloud_error::InvalidClipRange{}, "point-cloud clip range is invalid"),
      cloud("PointCloud/PayloadGeometry", point_cloud_error::PayloadGeometry{},
            "Depth16 payload does not match its profile stride and geometry"),
      cloud("PointCloud/Overflow", point_cloud_error::Overflow{}, "point-cloud binary overflows this host"),
      cloud("PointCloud/OutputExists", point_cloud_error::OutputExists{"/data/x.ply"},
            "point-cloud output already exists: /data/x.ply"),
      cloud("PointCloud/Io", point_cloud_error::Io{"No space left on device (os error 28)"},
            "point-cloud I/O failed: No space left on device (os error 28)"),
      cloud("PointCloud/Sdk", point_cloud_error::Sdk{"BUFFER_TOO_SMALL"},
            "SDK point-cloud processing failed: BUFFER_TOO_SMALL"),
  };
}

// The same expected text is checked against three writers: to_json, compact dumping of
// diagnostic_error_json, and the byte form from command_error_json_bytes.
TEST(CommandErrorJson, EveryConstructorWritesItsExactObject) {
  for (const ErrorCase& c : constructor_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_json(), c.json);
    // Both writers give the same object.
    EXPECT_EQ(base::json::dump_compact(diagnostic_error_json(c.error)), c.json);
    // The byte buffer is turned into a string so it can be compared with the expected text.
    const auto bytes = command_error_json_bytes(c.error);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.json);
  }
}

// This table is checked through to_json only.
TEST(CommandErrorJson, EveryLiveSessionVariantMapsToItsExactObject) {
  for (const ErrorCase& c : live_session_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_json(), c.json);
  }
}

TEST(CommandErrorJson, ContextIsWrittenInAscendingByteOrder) {
  CommandError error = command_error("X_FAILED", ErrorSubsystem::stream, "r");
  error.context["zeta"] = "1";
  error.context["Alpha"] = "2";
  error.context["\xc3\xa9t\xc3\xa9"] = "3";  // above every ASCII key
  error.context["alpha"] = "4";
  EXPECT_EQ(error.to_json(),
            R"({"code":"X_FAILED","severity":"error","subsystem":"stream","retryable":true,)"
            R"("messageKey":"errors.streamFailed","actionKey":"actions.retry",)"
            "\"context\":{\"Alpha\":\"2\",\"alpha\":\"4\",\"zeta\":\"1\",\"\xc3\xa9t\xc3\xa9\":\"3\"},"
            R"("raw":"r"})");
}

// Each of the two stray bytes becomes its own U+FFFD (EF BF BD). The replacement is already in
// error.raw, so it happens when the error is built, not only when it is serialized.
TEST(CommandErrorJson, InvalidUtf8InARawTextBecomesReplacementCharacters) {
  // A file name with a stray byte must never stop the reply from being written.
  const CommandError error =
      point_cloud_command_error(point_cloud_error::OutputExists{std::string("/tmp/bad\xff\xfe.ply")});
  EXPECT_EQ(error.raw, "point-cloud output already exists: /tmp/bad\xef\xbf\xbd\xef\xbf\xbd.ply");
  EXPECT_NE(error.to_json().find("/tmp/bad\xef\xbf\xbd\xef\xbf\xbd.ply"), std::string::npos);
}

TEST(CommandErrorJson, ControlCharactersInRawAreEscaped) {
  // The literal is split after \x01 so that 'b' is not read as a further hex digit. The explicit
  // length 4 keeps exactly a, 0x01, b and 0x7F.
  const CommandError error = command_error("X", ErrorSubsystem::device, std::string("a\x01" "b\x7f", 4));
  EXPECT_NE(error.to_json().find(R"("raw":"a\u0001b)"), std::string::npos) << error.to_json();
}

}  // namespace
}  // namespace shell
