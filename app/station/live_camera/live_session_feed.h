#pragma once
// The live feed over the application's strict live session. It only reads:
// the slot lock and a session's newest-frame-set lock are each held for one
// read of a flag and an id (or the copy of a frame set), never together and
// never across a sleep, so the acquisition thread is never held up.

#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/live_session/live_session.h"
#include "app/station/live_camera/live_feed.h"
#include "base/clock.h"

namespace station {

class LiveSessionFeed final : public LiveFeed {
 public:
  // `slot` shares the ownership of whatever holds it (the application's
  // native state). The pair lines go to `console`.
  explicit LiveSessionFeed(std::shared_ptr<live::LiveSessionSlot> slot, const base::Clock& clock = base::system_clock(),
                           std::FILE* console = stderr)
      : slot_(std::move(slot)), clock_(clock), console_(console) {}

  // The installed session's id as decimal text, none when no session runs.
  std::expected<std::optional<std::string>, live::LiveSessionError> read_session_id();
  // The id, or the text that says why there is none.
  std::expected<std::string, std::string> session_id_or_reason();
  // The newest whole frame set of that session; with `need_newer`, one whose
  // id differs from `previous`. Polls until `timeout`, looking at least once.
  std::expected<live::FrameSetCopy, std::string> wait_for_frame_set(const std::string& session_id, bool need_newer,
                                                                     const std::optional<std::string>& previous,
                                                                     FeedDuration timeout);

  PaneResult pane(StationPane pane, FeedDuration timeout) override;
  using LiveFeed::wait_pair;
  PanePairResult wait_pair(FeedDuration timeout, const std::optional<std::string>& other_than) override;
  // The same answer for every pane.
  bool is_running(StationPane pane) override;
  std::optional<std::string> not_running_reason(StationPane pane) override;
  std::string describe() override;

 private:
  // Whether the session holds a frame set, and its id: none when it holds
  // none. A poisoned lock is the error.
  std::expected<std::optional<std::uint64_t>, live::LiveSessionError> newest_frame_set_id(live::LiveSession& session);
  void say(const std::string& line);

  std::shared_ptr<live::LiveSessionSlot> slot_;
  const base::Clock& clock_;
  std::FILE* console_;
};

// The pane's member of a frame set, checked for its format.
PaneResult extract_pane(StationPane pane, const live::FrameSetCopy& set);

}  // namespace station
