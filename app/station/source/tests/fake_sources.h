#pragma once
// Small stand-ins for station sources and camera links in tests.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/station/source/station_source.h"

namespace station::testing {

// Records every command it reaches; answers {"ran": name} or a set error.
// Commands arrive from several pool threads at once, so recording is locked;
// tests read `reached` once every answer is in.
class RecordingSource : public StationSource {
 public:
  std::vector<std::string> reached;
  std::mutex reached_mutex;
  std::function<std::expected<base::json::Value, CameraLinkError>(StationCommand, const base::json::Value&)> answer;
  std::optional<std::filesystem::path> path;
  std::atomic<int>* destroyed = nullptr;

  ~RecordingSource() override {
    if (destroyed != nullptr) ++*destroyed;
  }
  std::shared_ptr<CameraLink> camera_link() const override { return nullptr; }
  StationSnapshot snapshot() override { return {}; }
  std::expected<base::json::Value, CameraLinkError> command(StationCommand command,
                                                            const base::json::Value& args) override {
    {
      std::lock_guard lock(reached_mutex);
      reached.push_back(std::string(command.name()) + " " + args.dump());
    }
    if (answer) return answer(command, args);
    return base::json::Value{{"ran", std::string(command.name())}};
  }
  std::expected<StationFrame, CameraLinkError> frame(StationPane) override {
    return std::unexpected(CameraLinkError::internal("no frames"));
  }
  Capability capability() const override { return {.available = false, .simulated = true, .evidence = "fake"}; }
  std::expected<std::string, CameraLinkError> probe_arm() override { return std::string("fake arm"); }
  std::optional<std::filesystem::path> config_path() const override { return path; }
};

// Live per pane as set; describes itself as "fake camera".
class FakeLink final : public CameraLink {
 public:
  bool left = false, right = false, depth = false;

  std::expected<StationFrame, CameraLinkError> frame(StationPane pane) override {
    if (!is_live(pane)) return std::unexpected(pane_unavailable_error(pane, "not live"));
    return station_frame::Image{{0xFF, 0xD8, 0xFF, 0xD9}};
  }
  std::expected<std::pair<StationFrame, StationFrame>, CameraLinkError> stereo_pair() override {
    return std::unexpected(pane_unavailable_error(StationPane::Left, "no pair"));
  }
  bool is_live(StationPane pane) override {
    return pane == StationPane::Left ? left : pane == StationPane::Right ? right : depth;
  }
  std::optional<std::string> unavailable_reason(StationPane pane) override {
    if (is_live(pane)) return std::nullopt;
    return std::string(pane_display_name(pane)) + " is off";
  }
  CameraStatus status(StationPane pane) override { return {is_live(pane), unavailable_reason(pane)}; }
  std::string describe() override { return "fake camera"; }
};

}  // namespace station::testing
