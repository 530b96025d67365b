#pragma once
// A station source: the real station, which owns the arm, or the stub, which
// touches no hardware. Seven operations, in slot order.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/station/source/camera_link.h"
#include "app/station/source/snapshot.h"
#include "app/station/source/station_command.h"
#include "base/json.h"

namespace station {

// Why a source is a stub, or why opening a station failed.
struct SourceReason {
  std::string message;
  std::string code;  // "station_config", an arm code, …
};

struct Capability {
  bool available = false;
  bool simulated = true;
  std::string evidence;
};

struct StationStatus {
  std::string source;  // the slot's label
  Capability capability;
  std::optional<SourceReason> reason;
};

// Picture settings of a source. The mutex is held for one flag at a time.
struct ViewSettings {
  mutable std::mutex mutex;
  bool depth_mode = false;  // false: stereo pair
  bool preview_visible = true;
};

class StationSource {
 public:
  virtual ~StationSource() = default;
  // For callers that read raw panes themselves.
  virtual std::shared_ptr<CameraLink> camera_link() const = 0;
  virtual StationSnapshot snapshot() = 0;
  // The arguments arrive checked: an object, required keys present.
  virtual std::expected<base::json::Value, CameraLinkError> command(StationCommand command,
                                                                    const base::json::Value& args) = 0;
  virtual std::expected<StationFrame, CameraLinkError> frame(StationPane pane) = 0;
  virtual Capability capability() const = 0;
  // The "Check arm" action's line.
  virtual std::expected<std::string, CameraLinkError> probe_arm() = 0;
  virtual std::optional<std::filesystem::path> config_path() const = 0;
};

}  // namespace station
