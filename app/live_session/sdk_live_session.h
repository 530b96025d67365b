/*
 * Declares the LiveFrameOps of a process that has a camera SDK: an object that owns the one
 * LiveSessionSlot and answers each shell call about a live session over it. Commands the shell
 * sees as CommandError are converted, while frame copies, point clouds, progress and lifecycle
 * locks keep the live-session error types. The free function at the end reaches the slot from
 * NativeState, for code that holds the state rather than this object.
 */
#pragma once
// The live session as the shell sees it: the LiveFrameOps of a process with
// a camera SDK, over the one LiveSessionSlot.

#include <memory>

#include "app/live_session/live_session.h"
#include "app/shell/live_frame_ops.h"
#include "app/shell/native_state.h"
#include "base/clock.h"

namespace live {

// The slot is a member held by value, so it lives exactly as long as this object;
// live_session_slot depends on that.
class SdkLiveSession : public shell::LiveFrameOps {
 public:
  // `clock` times the live trace.
  explicit SdkLiveSession(const base::Clock& clock = base::system_clock()) : clock_(clock) {}
  // Returns a reference into this object, which stays valid only while the object lives.
  LiveSessionSlot& slot() { return slot_; }

  std::expected<std::string, shell::CommandError> start_live_session(
      shell::NativeState& state, const shell::StartLiveSessionRequest& request) override;
  std::expected<void, shell::CommandError> stop_live_session(shell::NativeState& state,
                                                             std::string_view session_id) override;

  std::expected<base::json::Ordered, shell::CommandError> poll_live_frame_set(
      std::string_view session_id, const std::optional<std::string>& after_frame_set_id) override;
  std::expected<shell::Bytes, shell::CommandError> frame_set_member_bytes(std::string_view session_id,
                                                                          std::string_view frame_set_id,
                                                                          std::uint32_t stream_id) override;
  std::expected<base::json::Ordered, shell::CommandError> poll_live_stream_frames(
      std::string_view session_id, const StreamIdList& stream_ids, const StreamIdList& active_ids) override;
  std::expected<base::json::Ordered, shell::CommandError> sample_live_frame_set_depth(std::string_view session_id,
                                                                                      std::string_view frame_set_id,
                                                                                      std::uint32_t x,
                                                                                      std::uint32_t y) override;
  std::expected<base::json::Ordered, shell::CommandError> live_session_statistics(
      std::string_view session_id) override;

  std::expected<base::json::Ordered, shell::CommandError> export_live_point_cloud(
      std::string_view session_id, std::string_view frame_set_id, std::uint32_t decimation, std::uint32_t minimum_mm,
      std::uint32_t maximum_mm, const std::string& path) override;

  std::expected<shell::Bytes, LiveSessionError> copy_latest_stream_frame(std::string_view, std::uint32_t,
                                                                         std::string_view) override;
  std::expected<shell::Bytes, shell::DepthRenderFailure> render_depth_rgba(std::string_view session_id,
                                                                           std::uint32_t stream_id,
                                                                           std::string_view token,
                                                                           std::string_view options_json,
                                                                           std::string_view palette_json) override;
  std::expected<shell::Bytes, LiveSessionError> live_point_cloud(std::string_view, std::string_view, std::uint32_t,
                                                                 std::uint32_t, std::uint32_t) override;
  std::expected<std::optional<shell::AccuracyCounters>, LiveSessionError> accuracy_probe_progress(
      std::string_view session_id) override;
  void stop_current_session() override;

  std::expected<std::unique_ptr<shell::LifecycleHold>, LiveSessionError> lock_session_lifecycle() override;
  std::expected<std::unique_ptr<shell::LifecycleHold>, LiveSessionError> lock_session_lifecycle_until(
      std::chrono::steady_clock::time_point deadline) override;
  std::expected<bool, LiveSessionError> session_device_gone(const std::set<std::string>& present_serials) override;
  std::expected<bool, LiveSessionError> stop_session_if_device_gone(
      const std::set<std::string>& present_serials) override;

 private:
  // Held by reference, so the clock passed in must outlive this object; in the shown code it is
  // used only for stream-frame polling.
  const base::Clock& clock_;
  // The only session state of this object; every override works through it.
  LiveSessionSlot slot_;
};

// The slot of `state`'s live session, sharing ownership of `state`; null when
// the process runs without an SDK-backed session.
std::shared_ptr<LiveSessionSlot> live_session_slot(const std::shared_ptr<shell::NativeState>& state);

}  // namespace live
