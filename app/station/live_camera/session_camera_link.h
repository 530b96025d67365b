#pragma once
// The camera link the application builds once: what the feed delivers
// becomes station frames, every failure a frame_unavailable error. It keeps
// no state beyond its feed and its time-out, so any thread may call it.

#include <memory>

#include "app/station/live_camera/live_feed.h"
#include "app/station/source/camera_link.h"

namespace station {

class SessionCameraLink final : public CameraLink {
 public:
  SessionCameraLink(std::shared_ptr<LiveFeed> feed, FeedDuration timeout) : feed_(std::move(feed)), timeout_(timeout) {}

  std::expected<StationFrame, CameraLinkError> frame(StationPane pane) override;
  std::expected<std::pair<StationFrame, StationFrame>, CameraLinkError> stereo_pair() override;
  bool is_live(StationPane pane) override;
  std::optional<std::string> unavailable_reason(StationPane pane) override;
  CameraStatus status(StationPane pane) override;
  std::string describe() override;

 private:
  std::shared_ptr<LiveFeed> feed_;
  FeedDuration timeout_;
};

}  // namespace station
