#pragma once
// The camera link the application builds once: what the feed delivers
// becomes station frames, every failure a frame_unavailable error. Besides
// its feed and its time-out it keeps only the frame set of the last stereo
// pair it handed out, so any thread may call it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
  // A calibration run's stillness check compares two grabs 0.7 s apart: a
  // camera that stalled in between would hand out the same frame set twice,
  // and a board still moving would pass as still. So every pair comes from
  // a newer set than the last one, or the grab fails after the time-out.
  std::mutex last_pair_mutex_;
  std::optional<std::string> last_pair_set_;
};

}  // namespace station
