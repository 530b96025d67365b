/*
 * Default bodies for the live-session interface. The LiveFrameOps command methods here each fail
 * with a not_available CommandError that names the subsystem and the feature, and
 * start_live_session first reports a missing SDK context. NoLiveSession answers the scheme's
 * frame, render and point-cloud calls with NotActive. SessionlessLifecycle hands out a lifecycle
 * hold backed by a single mutex.
 */
#include "app/shell/live_frame_ops.h"

#include "app/shell/dispatcher.h"
#include "app/shell/native_state.h"
#include "base/json.h"

namespace shell {

std::expected<std::string, CommandError> LiveFrameOps::start_live_session(NativeState& state,
                                                                          const StartLiveSessionRequest&) {
  // The SDK context check runs first, so its error takes precedence over the not-available error
  // below.
  if (auto context = require_sdk_context(state); !context) return std::unexpected(context.error());
  return std::unexpected(not_available(ErrorSubsystem::session, "the live session"));
}

std::expected<void, CommandError> LiveFrameOps::stop_live_session(NativeState&, std::string_view) {
  return std::unexpected(not_available(ErrorSubsystem::session, "the live session"));
}

std::expected<base::json::Ordered, CommandError> LiveFrameOps::poll_live_frame_set(std::string_view,
                                                                                   const std::optional<std::string>&) {
  return std::unexpected(not_available(ErrorSubsystem::session, "frame-set polling"));
}

std::expected<Bytes, CommandError> LiveFrameOps::frame_set_member_bytes(std::string_view, std::string_view,
                                                                        std::uint32_t) {
  return std::unexpected(not_available(ErrorSubsystem::session, "frame-set member bytes"));
}

std::expected<base::json::Ordered, CommandError> LiveFrameOps::poll_live_stream_frames(std::string_view,
                                                                                       const StreamIdList&,
                                                                                       const StreamIdList&) {
  return std::unexpected(not_available(ErrorSubsystem::stream, "stream-frame polling"));
}

std::expected<base::json::Ordered, CommandError> LiveFrameOps::sample_live_frame_set_depth(std::string_view,
                                                                                           std::string_view,
                                                                                           std::uint32_t,
                                                                                           std::uint32_t) {
  return std::unexpected(not_available(ErrorSubsystem::session, "depth sampling"));
}

std::expected<base::json::Ordered, CommandError> LiveFrameOps::live_session_statistics(std::string_view) {
  return std::unexpected(not_available(ErrorSubsystem::session, "session statistics"));
}

std::expected<base::json::Ordered, CommandError> LiveFrameOps::export_live_point_cloud(std::string_view,
                                                                                       std::string_view,
                                                                                       std::uint32_t, std::uint32_t,
                                                                                       std::uint32_t,
                                                                                       const std::string&) {
  return std::unexpected(not_available(ErrorSubsystem::point_cloud, "point-cloud export"));
}

std::expected<Bytes, LiveSessionError> NoLiveSession::copy_latest_stream_frame(std::string_view, std::uint32_t,
                                                                               std::string_view) {
  return std::unexpected(live_error::NotActive{});
}

std::expected<Bytes, DepthRenderFailure> NoLiveSession::render_depth_rgba(std::string_view, std::uint32_t,
                                                                          std::string_view,
                                                                          std::string_view options_json,
                                                                          std::string_view palette_json) {
  // Options and palette are parsed strictly before the session is considered, so unreadable JSON
  // answers 400 through the scheme even with no session, while readable JSON answers 410 through
  // NotActive.
  if (!base::json::parse_strict(options_json) || !base::json::parse_strict(palette_json)) {
    return std::unexpected(RenderOptionsInvalid{});
  }
  // Wrapping the error in LiveSessionError selects that alternative of DepthRenderFailure, which
  // serve_stream reads with std::get.
  return std::unexpected(LiveSessionError(live_error::NotActive{}));
}

std::expected<Bytes, LiveSessionError> NoLiveSession::live_point_cloud(std::string_view, std::string_view,
                                                                       std::uint32_t, std::uint32_t, std::uint32_t) {
  return std::unexpected(live_error::NotActive{});
}

std::expected<std::unique_ptr<LifecycleHold>, LiveSessionError> SessionlessLifecycle::lock_session_lifecycle() {
  // The hold owns a unique_lock, so creating it blocks until lifecycle_ is free and destroying the
  // returned pointer releases the lock. This method never returns an error, so the StateLock
  // failure described in the interface does not arise here.
  struct Hold final : LifecycleHold {
    explicit Hold(std::mutex& mutex) : lock(mutex) {}
    std::unique_lock<std::mutex> lock;
  };
  return std::make_unique<Hold>(lifecycle_);
}

}  // namespace shell
