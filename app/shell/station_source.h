#pragma once
// The station side as the shell starts it: the station camera source over the
// live session, the station source interface (the real station or the stub),
// and the runtime that holds the current source. The station controller
// fills in the real source and the remaining operations.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/shell/live_frame_ops.h"
#include "base/json.h"

namespace shell {

// Why the stub source is in use, or why opening the real station failed.
struct SourceReason {
  std::string message;
  std::string code;
};

// An error of a station source operation: a message and, usually, a code.
struct CameraLinkError {
  std::optional<std::string> code;
  std::string message;
};

struct Capability {
  bool available = false;
  bool simulated = true;
  std::string evidence;
};

// The station's view of the live session; registered as managed state.
class CameraLink {
 public:
  virtual ~CameraLink() = default;
};

// Over the live session, with the wait for a stereo pair.
class SessionCameraLink final : public CameraLink {
 public:
  static constexpr std::chrono::nanoseconds kPairWait{500'000'000};
  explicit SessionCameraLink(std::shared_ptr<LiveFrameOps> live) : live_(std::move(live)) {}
  const std::shared_ptr<LiveFrameOps>& live() const { return live_; }

 private:
  std::shared_ptr<LiveFrameOps> live_;
};

class StationSource {
 public:
  virtual ~StationSource() = default;
  virtual std::shared_ptr<CameraLink> camera_link() const = 0;
  virtual Capability capability() const = 0;
  // The line the arm answered.
  virtual std::expected<std::string, CameraLinkError> probe_arm() = 0;
  virtual std::optional<std::filesystem::path> config_path() const = 0;
};

// Touches no hardware.
class StubSource final : public StationSource {
 public:
  explicit StubSource(std::shared_ptr<CameraLink> camera) : camera_(std::move(camera)) {}
  std::shared_ptr<CameraLink> camera_link() const override { return camera_; }
  Capability capability() const override;
  std::expected<std::string, CameraLinkError> probe_arm() override;
  std::optional<std::filesystem::path> config_path() const override { return std::nullopt; }

 private:
  std::shared_ptr<CameraLink> camera_;
};

struct StationSlot {
  std::shared_ptr<StationSource> source;
  std::string label;  // "station" or "stub"
  std::optional<SourceReason> reason;
};

struct StationRuntime {
  StationRuntime(std::shared_ptr<StationSource> source, std::string label, std::optional<SourceReason> reason)
      : slot{std::move(source), std::move(label), std::move(reason)} {}

  std::shared_ptr<StationSource> current_source() const;
  std::optional<std::filesystem::path> current_config_path() const;
  // {"source", "capability": {"available", "simulated", "evidence"}, "reason": {"code", "message"} | null}
  base::json::Ordered status_json() const;

  mutable std::shared_mutex slot_lock;
  StationSlot slot;  // guarded by slot_lock
  mutable std::shared_mutex port_lock;
  std::optional<std::string> chosen_port;  // guarded by port_lock
};

// Opens the real station from a configuration path, over the camera source.
using StationOpener = std::function<std::expected<std::shared_ptr<StationSource>, SourceReason>(
    const std::filesystem::path& config_path, std::shared_ptr<CameraLink> camera)>;

// Until the station controller is built: the configuration is read and
// validated for real (its errors are the reason), then the controller's
// absence is the reason.
std::expected<std::shared_ptr<StationSource>, SourceReason> open_station_unavailable(
    const std::filesystem::path& config_path, std::shared_ptr<CameraLink> camera);

// The StationReply envelope: {"ok": true, "result": …} or
// {"ok": false, "code": …, "error": …}.
base::json::Ordered station_reply_ok(base::json::Ordered result);
base::json::Ordered station_reply_error(std::string_view code, std::string_view error);

}  // namespace shell
