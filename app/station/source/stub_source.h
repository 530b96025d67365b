#pragma once
// The stand-by source: touches no hardware, refuses every arm command by
// name, and still relays the camera panes when it holds a link.

#include <memory>

#include "app/station/source/station_source.h"

namespace station {

inline constexpr std::string_view kSourceUnavailable = "source_unavailable";

class StubSource final : public StationSource {
 public:
  explicit StubSource(std::shared_ptr<CameraLink> camera) : camera_(std::move(camera)) {}

  std::shared_ptr<CameraLink> camera_link() const override { return camera_; }
  StationSnapshot snapshot() override;
  std::expected<base::json::Value, CameraLinkError> command(StationCommand command,
                                                            const base::json::Value& args) override;
  std::expected<StationFrame, CameraLinkError> frame(StationPane pane) override;
  Capability capability() const override;
  std::expected<std::string, CameraLinkError> probe_arm() override;
  std::optional<std::filesystem::path> config_path() const override { return std::nullopt; }

  const ViewSettings& view() const { return view_; }

 private:
  std::shared_ptr<CameraLink> camera_;
  ViewSettings view_;
};

// The snapshot of a source at rest, before any camera status.
StationSnapshot idle_snapshot();

// Asks the link for the three panes (left, right, depth) and writes their
// live flags and reasons into the snapshot; a live pane adds the link's
// description to the device line.
void apply_camera_status(StationSnapshot& snapshot, CameraLink& link);

}  // namespace station
