/*
 * Turns the live-session error variants into display text and into CommandError values. Each
 * variant family has its own error_text overload, and the LiveSessionError overload hands its
 * PointCloud and Depth alternatives to the other two, so nested texts come through unchanged.
 * live_session_command_error takes code, subsystem and retryable from mapping_of, builds the error
 * through command_error_from_live_session, then overwrites retryable with the mapped value.
 * point_cloud_command_error skips the mapping and uses one fixed code and subsystem.
 */
#include "app/shell/live_session_error.h"

#include "base/overloaded.h"

#include <fmt/format.h>

namespace shell {
namespace {

// One row of the per-alternative table: the CommandError code, the subsystem the error is filed
// under, and whether the caller may retry.
struct LiveMapping {
  StaticText code;
  ErrorSubsystem subsystem;
  // Written over the CommandError's own value by live_session_command_error, so a false here is
  // what makes an error not retryable.
  bool retryable;
};

// std::visit over base::Overloaded needs a lambda for every alternative, and every lambda returns
// LiveMapping. A new LiveSessionError alternative therefore fails to compile here until it is
// given a row.
LiveMapping mapping_of(const LiveSessionError& error) {
  using Subsystem = ErrorSubsystem;
  return std::visit(
      base::Overloaded{
          [](const live_error::NotActive&) { return LiveMapping{"LIVE_SESSION_NOT_STARTED", Subsystem::session, true}; },
          [](const live_error::Replaced&) { return LiveMapping{"LIVE_SESSION_REPLACED", Subsystem::session, true}; },
          [](const live_error::FrameSetReplaced&) { return LiveMapping{"LIVE_FRAME_SET_REPLACED", Subsystem::session, true}; },
          [](const live_error::MemberMissing&) {
            // From here through InvalidSelection the errors are marked not retryable, while the
            // session-state errors above them (not active, replaced, frame set replaced) are
            // retryable.
            return LiveMapping{"LIVE_FRAME_SET_MEMBER_MISSING", Subsystem::session, false};
          },
          [](const live_error::DepthSampleOutOfRange&) {
            return LiveMapping{"LIVE_DEPTH_SAMPLE_OUT_OF_RANGE", Subsystem::session, false};
          },
          [](const live_error::DepthPayloadInvalid&) {
            return LiveMapping{"LIVE_DEPTH_PAYLOAD_INVALID", Subsystem::session, false};
          },
          [](const live_error::InvalidSelection&) {
            return LiveMapping{"LIVE_SESSION_INVALID_SELECTION", Subsystem::session, false};
          },
          [](const live_error::WorkerFailed&) { return LiveMapping{"LIVE_SESSION_WORKER_FAILED", Subsystem::session, true}; },
          [](const live_error::StateLock&) { return LiveMapping{"LIVE_SESSION_STATE_FAILED", Subsystem::session, true}; },
          [](const live_error::PointCloudUnavailable&) {
            // PointCloudUnavailable and PointCloud are the only alternatives filed under
            // point_cloud. The first is not retryable and the second is; Depth, below, goes back
            // to the session subsystem.
            return LiveMapping{"POINT_CLOUD_UNAVAILABLE", Subsystem::point_cloud, false};
          },
          [](const live_error::PointCloud&) { return LiveMapping{"POINT_CLOUD_PROCESS_FAILED", Subsystem::point_cloud, true}; },
          [](const live_error::Depth&) { return LiveMapping{"LIVE_DEPTH_FILTER_FAILED", Subsystem::session, false}; },
      },
      error);
}

}  // namespace

// Gives a fixed text for every alternative except SdkFilter, which appends the SDK's text after a
// colon: SdkFilter{"timeout"} gives "SDK depth filter failed: timeout".
std::string error_text(const DepthProcessingError& error) {
  // The explicit -> std::string on the lambdas that return literals is required: without it they
  // would return const char* while the fmt::format lambdas return std::string, and std::visit
  // needs one return type across alternatives.
  return std::visit(
      base::Overloaded{
          [](const depth_error::PayloadGeometry&) -> std::string {
            return "Depth16 payload does not match its profile stride and geometry";
          },
          [](const depth_error::InvalidDisplayRange&) -> std::string {
            return "depth display range must satisfy 0 < minimum < maximum <= 65535";
          },
          [](const depth_error::InvalidPalette&) -> std::string {
            return "depth display palette must contain 256 RGBA entries";
          },
          [](const depth_error::GeometryOverflow&) -> std::string {
            return "depth processing geometry overflows this host";
          },
          [](const depth_error::SdkFilter& e) { return fmt::format("SDK depth filter failed: {}", e.text); },
      },
      error);
}

// PayloadGeometry gives the same text as the depth render's PayloadGeometry, so a raw text alone
// cannot tell the two apart. OutputExists, Io and Sdk insert their strings verbatim after a colon.
std::string error_text(const PointCloudError& error) {
  return std::visit(
      base::Overloaded{
          [](const point_cloud_error::NotDepth16&) -> std::string {
            return "point cloud requires a Depth16 strict frame-set member";
          },
          [](const point_cloud_error::InvalidDecimation&) -> std::string {
            return "point-cloud decimation must be one of 1, 2, 4, or 8";
          },
          [](const point_cloud_error::InvalidClipRange&) -> std::string { return "point-cloud clip range is invalid"; },
          [](const point_cloud_error::PayloadGeometry&) -> std::string {
            return "Depth16 payload does not match its profile stride and geometry";
          },
          [](const point_cloud_error::Overflow&) -> std::string { return "point-cloud binary overflows this host"; },
          [](const point_cloud_error::OutputExists& e) {
            return fmt::format("point-cloud output already exists: {}", e.path);
          },
          [](const point_cloud_error::Io& e) { return fmt::format("point-cloud I/O failed: {}", e.text); },
          [](const point_cloud_error::Sdk& e) { return fmt::format("SDK point-cloud processing failed: {}", e.text); },
      },
      error);
}

// PointCloud and Depth forward to the overloads above, so their text carries no live-session
// prefix: Depth{SdkFilter{"x"}} reads "SDK depth filter failed: x".
std::string error_text(const LiveSessionError& error) {
  return std::visit(
      base::Overloaded{
          [](const live_error::NotActive&) -> std::string { return "live session is not active"; },
          [](const live_error::Replaced&) -> std::string { return "live session was replaced"; },
          [](const live_error::FrameSetReplaced&) -> std::string {
            return "requested frame set was replaced by a newer frame";
          },
          [](const live_error::MemberMissing&) -> std::string {
            return "requested stream is not a member of the strict frame set";
          },
          [](const live_error::DepthSampleOutOfRange&) -> std::string {
            return "depth sample coordinate is outside the strict FrameSet";
          },
          [](const live_error::DepthPayloadInvalid&) -> std::string {
            return "strict Depth16 member has an invalid payload";
          },
          [](const live_error::InvalidSelection& e) {
            return fmt::format("invalid strict session selection: {}", e.reason);
          },
          [](const live_error::WorkerFailed& e) { return fmt::format("live session worker failed: {}", e.reason); },
          [](const live_error::StateLock&) -> std::string { return "live session state lock failed"; },
          [](const live_error::PointCloudUnavailable&) -> std::string {
            return "point cloud is unavailable for this strict session";
          },
          [](const live_error::PointCloud& e) { return error_text(e.error); },
          [](const live_error::Depth& e) { return error_text(e.error); },
      },
      error);
}

// Code and subsystem come from the caller rather than from mapping_of, so a command with its own
// code can still use the live-session text. The rest is left to command_error_from_text.
CommandError command_error_from_live_session(StaticText code, ErrorSubsystem subsystem,
                                             const LiveSessionError& error) {
  return command_error_from_text(code, subsystem, error_text(error));
}

// Every PointCloudError gets the same code here, whatever its alternative, and retryable stays as
// command_error_from_text sets it.
CommandError point_cloud_command_error(const PointCloudError& error) {
  return command_error_from_text("POINT_CLOUD_PROCESS_FAILED", ErrorSubsystem::point_cloud, error_text(error));
}

// MemberMissing gives LIVE_FRAME_SET_MEMBER_MISSING, session, not retryable. WorkerFailed{"x"}
// gives LIVE_SESSION_WORKER_FAILED, retryable, raw "live session worker failed: x".
CommandError live_session_command_error(const LiveSessionError& error) {
  const LiveMapping mapping = mapping_of(error);
  CommandError result = command_error_from_live_session(mapping.code, mapping.subsystem, error);
  // Must follow construction: command_error_from_live_session takes no retryable argument, so
  // without this line the mapping's false entries would have no effect.
  result.retryable = mapping.retryable;
  return result;
}

}  // namespace shell
