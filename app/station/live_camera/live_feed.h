#pragma once
// The frame source under the session camera link. Its failures are plain
// texts; the link wraps them into the pane's frame_unavailable error.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "app/station/live_camera/pane_frame.h"

namespace station {

using PaneResult = std::expected<PaneFrame, std::string>;
using PanePairResult = std::expected<std::pair<PaneFrame, PaneFrame>, std::string>;

class LiveFeed {
 public:
  virtual ~LiveFeed() = default;
  // The pane from the newest whole frame set, waiting up to `timeout`.
  virtual PaneResult pane(StationPane pane, FeedDuration timeout) = 0;
  // Left and right from one frame set with one device timestamp; with
  // `other_than`, from a set other than that one (waiting for the next).
  virtual PanePairResult wait_pair(FeedDuration timeout, const std::optional<std::string>& other_than) = 0;
  PanePairResult wait_pair(FeedDuration timeout) { return wait_pair(timeout, std::nullopt); }
  virtual bool is_running(StationPane pane) = 0;
  virtual std::optional<std::string> not_running_reason(StationPane pane) = 0;
  virtual std::string describe() = 0;
};

}  // namespace station
