/*
 * Adapts the live-session free functions to the shell's LiveFrameOps interface over this object's
 * own slot. Most methods pass slot_ through and turn a LiveSessionError into a CommandError with
 * as_command; the methods declared to return LiveSessionError or DepthRenderFailure pass their
 * errors on unchanged. A lifecycle guard is wrapped in a Hold, so the shell can keep it as a
 * LifecycleHold. The device-gone checks compare the current session's serial with the set of
 * serials present.
 */
#include "app/live_session/sdk_live_session.h"

#include "app/depth_filters/depth_render_options.h"
#include "app/live_session/frame_commands.h"
#include "app/live_session/live_depth_render.h"
#include "app/live_session/live_point_cloud.h"
#include "app/live_session/open_live_session.h"

namespace live {

std::expected<std::string, shell::CommandError> SdkLiveSession::start_live_session(
    shell::NativeState& state, const shell::StartLiveSessionRequest& request) {
  return open_live_session(state, slot_, request);
}

std::expected<void, shell::CommandError> SdkLiveSession::stop_live_session(shell::NativeState& state,
                                                                           std::string_view session_id) {
  return live::stop_live_session(state, slot_, session_id);
}

namespace {

// Keeps the value and converts only the error, so every command method shares one mapping from
// LiveSessionError to CommandError.
template <class T>
std::expected<T, shell::CommandError> as_command(std::expected<T, LiveSessionError> result) {
  if (!result) return std::unexpected(shell::live_session_command_error(result.error()));
  return std::move(*result);
}

}  // namespace

std::expected<base::json::Ordered, shell::CommandError> SdkLiveSession::poll_live_frame_set(
    std::string_view session_id, const std::optional<std::string>& after_frame_set_id) {
  return as_command(poll_frame_set(slot_, session_id, after_frame_set_id));
}

std::expected<shell::Bytes, shell::CommandError> SdkLiveSession::frame_set_member_bytes(std::string_view session_id,
                                                                                        std::string_view frame_set_id,
                                                                                        std::uint32_t stream_id) {
  return as_command(live::frame_set_member_bytes(slot_, session_id, frame_set_id, stream_id));
}

std::expected<base::json::Ordered, shell::CommandError> SdkLiveSession::poll_live_stream_frames(
    std::string_view session_id, const StreamIdList& stream_ids, const StreamIdList& active_ids) {
  return as_command(poll_stream_frames(slot_, session_id, stream_ids, active_ids, clock_));
}

std::expected<base::json::Ordered, shell::CommandError> SdkLiveSession::sample_live_frame_set_depth(
    std::string_view session_id, std::string_view frame_set_id, std::uint32_t x, std::uint32_t y) {
  return as_command(sample_frame_set_depth(slot_, session_id, frame_set_id, x, y));
}

std::expected<base::json::Ordered, shell::CommandError> SdkLiveSession::live_session_statistics(
    std::string_view session_id) {
  return as_command(live::live_session_statistics(slot_, session_id));
}

std::expected<shell::Bytes, LiveSessionError> SdkLiveSession::copy_latest_stream_frame(std::string_view session_id,
                                                                                       std::uint32_t stream_id,
                                                                                       std::string_view token) {
  return stream_frame_bytes(slot_, session_id, stream_id, token);
}

std::expected<shell::Bytes, shell::DepthRenderFailure> SdkLiveSession::render_depth_rgba(
    std::string_view session_id, std::uint32_t stream_id, std::string_view token, std::string_view options_json,
    std::string_view palette_json) {
  // The options are parsed before the palette; the first failure names which input was rejected,
  // and the render is not attempted.
  auto options = depth::parse_depth_render_options(options_json);
  if (!options) return std::unexpected(shell::RenderOptionsInvalid{"options", options.error().message});
  auto palette = depth::parse_depth_palette(palette_json);
  if (!palette) return std::unexpected(shell::RenderOptionsInvalid{"palette", palette.error().message});
  auto payload = render_live_depth(slot_, session_id, stream_id, token, *options, *palette);
  if (!payload) return std::unexpected(payload.error());
  return std::move(*payload);
}

std::expected<shell::Bytes, LiveSessionError> SdkLiveSession::live_point_cloud(std::string_view session_id,
                                                                               std::string_view frame_set_id,
                                                                               std::uint32_t decimation,
                                                                               std::uint32_t minimum_mm,
                                                                               std::uint32_t maximum_mm) {
  // The five arguments fill PointCloudRequest in its field order; the result is the encoded
  // payload, not the cloud.
  return live_point_cloud_payload(slot_, PointCloudRequest{session_id, frame_set_id, decimation, minimum_mm, maximum_mm});
}

std::expected<base::json::Ordered, shell::CommandError> SdkLiveSession::export_live_point_cloud(
    std::string_view session_id, std::string_view frame_set_id, std::uint32_t decimation, std::uint32_t minimum_mm,
    std::uint32_t maximum_mm, const std::string& path) {
  return live::export_live_point_cloud(
      slot_, PointCloudRequest{session_id, frame_set_id, decimation, minimum_mm, maximum_mm}, path);
}

std::expected<std::optional<shell::AccuracyCounters>, LiveSessionError> SdkLiveSession::accuracy_probe_progress(
    std::string_view session_id) {
  auto session = current_live_session(slot_, session_id);
  if (!session) return std::unexpected(session.error());
  auto sampling = (*session)->shared->accuracy_sampling.lock();
  if (!sampling) return std::unexpected(shell::live_error::StateLock{});
  // Gives none when sampling has not started or has no progress record; neither case is an error.
  if (!(*sampling)->has_value() || !(**sampling)->progress) return std::nullopt;
  const AccuracyProgress& progress = *(**sampling)->progress;
  // The two counters are loaded one after the other, not as one atomic pair.
  return shell::AccuracyCounters{progress.frames_used.load(), progress.frames_requested.load()};
}

// Errors are dropped: the caller gets no result.
void SdkLiveSession::stop_current_session() { (void)stop_current_live_session(slot_); }

namespace {

// Owns a lifecycle guard behind the shell's LifecycleHold type, so the lock is released when the
// hold is destroyed.
struct Hold final : shell::LifecycleHold {
  explicit Hold(LifecycleGuard held) : guard(std::move(held)) {}
  LifecycleGuard guard;
};

}  // namespace

std::expected<std::unique_ptr<shell::LifecycleHold>, LiveSessionError> SdkLiveSession::lock_session_lifecycle() {
  auto guard = live::lock_session_lifecycle(slot_);
  if (!guard) return std::unexpected(guard.error());
  return std::make_unique<Hold>(std::move(*guard));
}

std::expected<std::unique_ptr<shell::LifecycleHold>, LiveSessionError> SdkLiveSession::lock_session_lifecycle_until(
    std::chrono::steady_clock::time_point deadline) {
  auto guard = live::lock_session_lifecycle_until(slot_, deadline);
  if (!guard) return std::unexpected(guard.error());
  // A passed deadline gives a null hold as a success; only a failed lock is an error.
  if (!guard->has_value()) return nullptr;
  return std::make_unique<Hold>(std::move(**guard));
}

std::expected<bool, LiveSessionError> SdkLiveSession::session_device_gone(const std::set<std::string>& present) {
  auto current = slot_.current.lock();
  if (!current) return std::unexpected(shell::live_error::StateLock{});
  // False when no session is installed; for example, serial "A" with present {"B"} gives true.
  return **current && !present.contains((**current)->serial);
}

std::expected<bool, LiveSessionError> SdkLiveSession::stop_session_if_device_gone(
    const std::set<std::string>& present) {
  std::shared_ptr<LiveSession> session;
  {
    auto current = slot_.current.lock();
    if (!current) return std::unexpected(shell::live_error::StateLock{});
    // A missing session or a device still present gives false, and the slot is left untouched.
    if (!**current || present.contains((**current)->serial)) return false;
    // The session is taken out under the slot lock, and the join below runs after that lock is
    // released.
    session = std::exchange(**current, nullptr);
  }
  if (auto stopped = stop_live_session_worker(*session); !stopped) return std::unexpected(stopped.error());
  return true;
}

std::shared_ptr<LiveSessionSlot> live_session_slot(const std::shared_ptr<shell::NativeState>& state) {
  // Null when the state's live-session ops are not an SdkLiveSession.
  auto* ops = dynamic_cast<SdkLiveSession*>(state->live_session.get());
  if (ops == nullptr) return nullptr;
  // Aliasing constructor: the pointer points at the slot but shares ownership of state, which owns
  // the SdkLiveSession that holds the slot.
  return std::shared_ptr<LiveSessionSlot>(state, &ops->slot());
}

}  // namespace live
