#pragma once
// What the shell needs of the live session: the frames, depth renders and
// point clouds that the kvzframe scheme and the frame commands serve, and
// the stop that the process's release runs. The live camera side implements
// it; until a camera can run, NoLiveSession answers that no session is
// active, which is what a process without a camera SDK sees anyway.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "app/shell/live_session_error.h"

namespace shell {

// The render options or the palette could not be read.
struct RenderOptionsInvalid {};
using DepthRenderFailure = std::variant<RenderOptionsInvalid, LiveSessionError>;

using Bytes = std::vector<std::uint8_t>;

struct AccuracyCounters {
  std::uint32_t frames_used = 0;
  std::uint32_t frames_requested = 0;
};

class LiveFrameOps {
 public:
  virtual ~LiveFrameOps() = default;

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
};

// No session can ever be current: every read answers NotActive. Options and
// palette that are not JSON still answer as unreadable, as a real session would.
class NoLiveSession final : public LiveFrameOps {
 public:
  std::expected<Bytes, LiveSessionError> copy_latest_stream_frame(std::string_view, std::uint32_t,
                                                                  std::string_view) override;
  std::expected<Bytes, DepthRenderFailure> render_depth_rgba(std::string_view, std::uint32_t, std::string_view,
                                                             std::string_view options_json,
                                                             std::string_view palette_json) override;
  std::expected<Bytes, LiveSessionError> live_point_cloud(std::string_view, std::string_view, std::uint32_t,
                                                          std::uint32_t, std::uint32_t) override;
  std::expected<std::optional<AccuracyCounters>, LiveSessionError> accuracy_probe_progress(
      std::string_view) override {
    return std::unexpected(live_error::NotActive{});
  }
  void stop_current_session() override {}
};

}  // namespace shell
