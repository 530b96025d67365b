/*
 * Turns what the live feed returns into station frames for the camera link interface, and wraps
 * each feed failure text in the pane's unavailable error. A single pane is converted straight
 * through pane_to_station_frame. A stereo pair comes from the feed's wait_pair, is checked for one
 * frame set and one timestamp, and is then converted eye by eye. The only state shared between
 * calls is the id of the last frame set handed out as a pair. It is read and written under a
 * mutex, but the mutex is not held during the feed's wait.
 */
#include "app/station/live_camera/session_camera_link.h"

#include <fmt/format.h>

namespace station {

std::expected<StationFrame, CameraLinkError> SessionCameraLink::frame(StationPane pane) {
  PaneResult frame = feed_->pane(pane, timeout_);
  if (!frame) return std::unexpected(pane_unavailable_error(pane, frame.error()));
  return pane_to_station_frame(pane, std::move(*frame));
}

std::expected<std::pair<StationFrame, StationFrame>, CameraLinkError> SessionCameraLink::stereo_pair() {
  // Every pair refusal is filed under the left pane, so a refused pair reads "left eye pane
  // unavailable: ..." whichever eye caused it.
  const auto refuse = [](const std::string& text) {
    return std::unexpected(pane_unavailable_error(StationPane::Left, text));
  };
  // Copied out under the lock so that wait_pair, which can take up to timeout_, runs without
  // holding the mutex; passing it asks the feed for a set newer than this one.
  std::optional<std::string> previous;
  {
    std::lock_guard lock(last_pair_mutex_);
    previous = last_pair_set_;
  }
  PanePairResult pair = feed_->wait_pair(timeout_, previous);
  if (!pair) return refuse(pair.error());
  auto& [left, right] = *pair;
  if (left.frame_set_id != right.frame_set_id) {
    return refuse(fmt::format(
        "left and right are not from the same frame set ({} vs {}): calibration needs a pair from one instant",
        left.frame_set_id, right.frame_set_id));
  }
  if (left.timestamp_us != right.timestamp_us) {
    return refuse(fmt::format("left and right timestamps differ (left {} \u00b5s vs right {} \u00b5s): the device "
                              "feeds one pre-GDC pairto both eyes under the same PTS, so different timestamps mean "
                              "the pair is not from one instant",
                              left.timestamp_us, right.timestamp_us));
  }
  // Taken before left is moved into the conversion below, which would leave left.frame_set_id no
  // longer usable.
  const std::string set = left.frame_set_id;
  auto left_frame = pane_to_station_frame(StationPane::Left, std::move(left));
  if (!left_frame) return std::unexpected(std::move(left_frame.error()));
  auto right_frame = pane_to_station_frame(StationPane::Right, std::move(right));
  if (!right_frame) return std::unexpected(std::move(right_frame.error()));
  {
    // Recorded only after both eyes convert, so a refused pair does not move the mark and the next
    // grab may still take that set.
    std::lock_guard lock(last_pair_mutex_);
    last_pair_set_ = set;
  }
  return std::pair(std::move(*left_frame), std::move(*right_frame));
}

bool SessionCameraLink::is_live(StationPane pane) { return feed_->is_running(pane); }

std::optional<std::string> SessionCameraLink::unavailable_reason(StationPane pane) {
  if (feed_->is_running(pane)) return std::nullopt;
  return feed_->not_running_reason(pane);
}

CameraStatus SessionCameraLink::status(StationPane pane) {
  const bool live = feed_->is_running(pane);
  return CameraStatus{.live = live, .reason = live ? std::nullopt : unavailable_reason(pane)};
}

std::string SessionCameraLink::describe() { return feed_->describe(); }

}  // namespace station
