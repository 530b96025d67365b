#pragma once
// What the shell needs of the live session: the frames, depth renders and
// point clouds that the kvzframe scheme and the frame commands serve, and
// the stop that the process's release runs. The live camera side
// (app/live_session) implements it and owns every body behind it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/shell/live_session_error.h"
#include "base/json.h"

namespace shell {

// The render options or the palette could not be read: which argument, and
// why (the command names both in its argument error; the scheme answers 400).
struct RenderOptionsInvalid {
  std::string key = "options";
  std::string reason = "invalid render options";
};
using DepthRenderFailure = std::variant<RenderOptionsInvalid, LiveSessionError>;

using Bytes = std::vector<std::uint8_t>;

struct AccuracyCounters {
  std::uint32_t frames_used = 0;
  std::uint32_t frames_requested = 0;
};

// Held while alive: the session lifecycle (start, stop, recording stop,
// device refresh) is the holder's until it is released.
class LifecycleHold {
 public:
  virtual ~LifecycleHold() = default;
};

struct NativeState;

// The argument of start_live_session, as the command reads it.
struct StartLiveSessionRequest {
  std::string serial;
  std::uint32_t primary_stream_id = 0;
  std::uint64_t primary_profile_index = 0;
  std::uint64_t left_profile_index = 0;
  std::uint64_t right_profile_index = 0;
};

class LiveFrameOps {
 public:
  virtual ~LiveFrameOps() = default;

  // start_live_session: the new session's id text.
  virtual std::expected<std::string, CommandError> start_live_session(NativeState& state,
                                                                      const StartLiveSessionRequest& request) = 0;
  // stop_live_session.
  virtual std::expected<void, CommandError> stop_live_session(NativeState& state, std::string_view session_id) = 0;

  // The polling commands.
  using StreamIdList = std::optional<std::vector<std::uint32_t>>;
  virtual std::expected<base::json::Ordered, CommandError> poll_live_frame_set(
      std::string_view session_id, const std::optional<std::string>& after_frame_set_id) = 0;
  virtual std::expected<Bytes, CommandError> frame_set_member_bytes(std::string_view session_id,
                                                                    std::string_view frame_set_id,
                                                                    std::uint32_t stream_id) = 0;
  virtual std::expected<base::json::Ordered, CommandError> poll_live_stream_frames(std::string_view session_id,
                                                                                   const StreamIdList& stream_ids,
                                                                                   const StreamIdList& active_ids) = 0;
  virtual std::expected<base::json::Ordered, CommandError> sample_live_frame_set_depth(std::string_view session_id,
                                                                                       std::string_view frame_set_id,
                                                                                       std::uint32_t x,
                                                                                       std::uint32_t y) = 0;
  virtual std::expected<base::json::Ordered, CommandError> live_session_statistics(std::string_view session_id) = 0;
  // export_live_point_cloud: the PLY file at `path` and its result object.
  virtual std::expected<base::json::Ordered, CommandError> export_live_point_cloud(
      std::string_view session_id, std::string_view frame_set_id, std::uint32_t decimation,
      std::uint32_t minimum_mm, std::uint32_t maximum_mm, const std::string& path) = 0;

  // The bytes of the stream frame last handed out under `token`, copied.
  virtual std::expected<Bytes, LiveSessionError> copy_latest_stream_frame(std::string_view session_id,
                                                                          std::uint32_t stream_id,
                                                                          std::string_view token) = 0;
  // The KVZR payload of the depth frame under `token`, rendered with the
  // options and palette given as JSON texts.
  virtual std::expected<Bytes, DepthRenderFailure> render_depth_rgba(std::string_view session_id,
                                                                     std::uint32_t stream_id, std::string_view token,
                                                                     std::string_view options_json,
                                                                     std::string_view palette_json) = 0;
  // The KVZP payload of one frame set's point cloud.
  virtual std::expected<Bytes, LiveSessionError> live_point_cloud(std::string_view session_id,
                                                                  std::string_view frame_set_id,
                                                                  std::uint32_t decimation, std::uint32_t minimum_mm,
                                                                  std::uint32_t maximum_mm) = 0;
  // The accuracy probe's counters on the current session, none when no
  // probe runs; fails when `session_id` is not the current session.
  virtual std::expected<std::optional<AccuracyCounters>, LiveSessionError> accuracy_probe_progress(
      std::string_view session_id) = 0;
  // Takes the current session out of its slot and stops its thread; used by
  // the release at exit, which ignores failures.
  virtual void stop_current_session() = 0;

  // The lifecycle lock, taken before the slot lock; StateLock when poisoned.
  virtual std::expected<std::unique_ptr<LifecycleHold>, LiveSessionError> lock_session_lifecycle() = 0;
  // The same, but a null hold once `deadline` has passed while another
  // holder (a device refresh, a session start) keeps it.
  virtual std::expected<std::unique_ptr<LifecycleHold>, LiveSessionError> lock_session_lifecycle_until(
      std::chrono::steady_clock::time_point deadline) = 0;
  // Under the slot lock, briefly: whether a session is current and its
  // camera's serial is not among `present_serials`.
  virtual std::expected<bool, LiveSessionError> session_device_gone(const std::set<std::string>& present_serials) = 0;
  // Under the slot lock: when the current session's serial is still not
  // among `present_serials`, takes the session out of the slot; then, with
  // the slot lock released, stops it and joins its acquisition thread.
  // True when a session was stopped. The caller holds the lifecycle lock.
  virtual std::expected<bool, LiveSessionError> stop_session_if_device_gone(
      const std::set<std::string>& present_serials) = 0;
};

}  // namespace shell
