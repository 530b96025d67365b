#pragma once
// The errors of the live-session operations, their exact texts (which become
// a CommandError's raw) and their one mapping to CommandError.

#include <string>
#include <variant>

#include "app/shell/command_error.h"

namespace shell {

// Raised by the host depth render.
namespace depth_error {
struct PayloadGeometry {};
struct InvalidDisplayRange {};
struct InvalidPalette {};
struct GeometryOverflow {};
struct SdkFilter {
  std::string text;  // the SDK's error text
};
}  // namespace depth_error
using DepthProcessingError =
    std::variant<depth_error::PayloadGeometry, depth_error::InvalidDisplayRange, depth_error::InvalidPalette,
                 depth_error::GeometryOverflow, depth_error::SdkFilter>;

// Raised by the live point cloud.
namespace point_cloud_error {
struct NotDepth16 {};
struct InvalidDecimation {};
struct InvalidClipRange {};
struct PayloadGeometry {};
struct Overflow {};
struct OutputExists {
  std::string path;
};
struct Io {
  std::string text;  // the I/O error's text
};
struct Sdk {
  std::string text;  // the SDK's error text
};
}  // namespace point_cloud_error
using PointCloudError =
    std::variant<point_cloud_error::NotDepth16, point_cloud_error::InvalidDecimation,
                 point_cloud_error::InvalidClipRange, point_cloud_error::PayloadGeometry, point_cloud_error::Overflow,
                 point_cloud_error::OutputExists, point_cloud_error::Io, point_cloud_error::Sdk>;

namespace live_error {
struct NotActive {};
struct Replaced {};
struct FrameSetReplaced {};
struct MemberMissing {};
struct DepthSampleOutOfRange {};
struct DepthPayloadInvalid {};
struct InvalidSelection {
  std::string reason;
};
struct WorkerFailed {
  std::string reason;
};
struct StateLock {};
struct PointCloudUnavailable {};
struct PointCloud {
  PointCloudError error;
};
struct Depth {
  DepthProcessingError error;
};
}  // namespace live_error
using LiveSessionError =
    std::variant<live_error::NotActive, live_error::Replaced, live_error::FrameSetReplaced, live_error::MemberMissing,
                 live_error::DepthSampleOutOfRange, live_error::DepthPayloadInvalid, live_error::InvalidSelection,
                 live_error::WorkerFailed, live_error::StateLock, live_error::PointCloudUnavailable,
                 live_error::PointCloud, live_error::Depth>;

// The display texts ("live session was replaced", "point-cloud I/O failed: {}", …).
std::string error_text(const DepthProcessingError& error);
std::string error_text(const PointCloudError& error);
std::string error_text(const LiveSessionError& error);

// code and subsystem given, the subsystem's default message key,
// "actions.retry", retryable true, raw the error's text.
CommandError command_error_from_live_session(StaticText code, ErrorSubsystem subsystem, const LiveSessionError& error);
// POINT_CLOUD_PROCESS_FAILED in pointCloud, retryable, raw the error's text.
CommandError point_cloud_command_error(const PointCloudError& error);
// Chooses code, subsystem and retryable by variant; every depth-render error
// becomes LIVE_DEPTH_FILTER_FAILED and is not retryable.
CommandError live_session_command_error(const LiveSessionError& error);

}  // namespace shell
