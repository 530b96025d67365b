/*
 * Serves station panes from the application's live session by reading only. Each request first
 * resolves the running session's id through the slot, then polls that session for its newest whole
 * frame set and copies it out. pane returns one member of the first set found. wait_pair keeps
 * fetching sets until left and right carry one shared device timestamp, and after each mismatch it
 * asks for a newer set. Every failure, from a poisoned lock to a missing stream or an expired
 * wait, reaches the caller as plain text, and accepted or dropped pairs are reported on the
 * console.
 */
#include "app/station/live_camera/live_session_feed.h"

#include <algorithm>

#include <fmt/format.h>

namespace station {
namespace {

using live::LiveSessionError;
using std::chrono::milliseconds;

// Upper bound on one sleep between polls; wait_for_frame_set sleeps the smaller of this and its
// timeout, so a 5 ms timeout sleeps 5 ms rather than 20.
constexpr FeedDuration kPollInterval = milliseconds(20);

// Prefix shared by every failure to reach the session or its frame set, so lock errors and
// vanished sessions read alike to the caller.
std::string read_failure(const LiveSessionError& error) {
  return fmt::format("cannot read the strict frame-set session: {}", shell::error_text(error));
}

// Member stream ids in set order: members 3 and 5 give "[3, 5]", and an empty set gives "[]".
std::string stream_list(const live::FrameSetCopy& set) {
  std::string out = "[";
  for (std::size_t i = 0; i < set.members.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(set.members[i].stream_id);
  }
  return out + "]";
}

// Left and right panes accept only these two format ids; depth is checked separately against
// format 1.
bool jpeg_format(std::uint32_t format_id) { return format_id == 2 || format_id == 6; }

}  // namespace

// Looks up the member whose stream id belongs to the pane. A missing member yields an explanatory
// text, with a dedicated message when depth is asked for but the set carries the pseudocolour
// stream instead. A found member must fit the pane: format 1 for depth, which becomes Depth16Le,
// and 2 or 6 for left and right, which stay Jpeg. The frame takes payload, geometry, timestamp and
// sequence from the member, and the set id as text.
PaneResult extract_pane(StationPane pane, const live::FrameSetCopy& set) {
  const std::uint32_t wanted = pane_stream_id(pane);
  const auto member = std::ranges::find(set.members, wanted, &live::FrameSetMember::stream_id);
  if (member == set.members.end()) {
    const bool pseudocolour =
        std::ranges::find(set.members, live::kPseudoColorStream, &live::FrameSetMember::stream_id) != set.members.end();
    if (pane == StationPane::Depth && pseudocolour) {
      return std::unexpected(fmt::format(
          "this pane is not in the current frame set: the session primary is pseudocolor MJPG (stream {}),and "
          "station depth needs the Depth16 of Raw Depth (stream {})",
          live::kPseudoColorStream, live::kDepthStream));
    }
    return std::unexpected(fmt::format("this pane is not in the current frame set (wanted stream {}, the set has only {})",
                                       wanted, stream_list(set)));
  }
  PaneFormat format = PaneFormat::Jpeg;
  if (pane == StationPane::Depth) {
    if (member->format_id != 1) {
      return std::unexpected(fmt::format("depth needs Depth16 (format 1); the current frame set gives format {}",
                                         member->format_id));
    }
    format = PaneFormat::Depth16Le;
  } else if (!jpeg_format(member->format_id)) {
    return std::unexpected(fmt::format("left/right need JPEG (format 2/6); the current frame set gives format {}",
                                       member->format_id));
  }
  return PaneFrame{.payload = member->payload,
                   .frame_set_id = live::id_text(set.frame_set_id),
                   .timestamp_us = member->device_timestamp_us,
                   .width = member->width,
                   .height = member->height,
                   .stride = member->stride_bytes,
                   .sequence = member->native_sequence,
                   .format = format};
}

// Holds the slot lock only for this read. A failed lock becomes a StateLock error, an empty slot
// gives an empty optional, and otherwise the session id is returned as text.
std::expected<std::optional<std::string>, LiveSessionError> LiveSessionFeed::read_session_id() {
  auto current = slot_->current.lock();
  if (!current) return std::unexpected(shell::live_error::StateLock{});
  if (!**current) return std::optional<std::string>();
  return std::optional(live::id_text((**current)->session_id));
}

// Flattens read_session_id into one text error: a lock failure gets its own wording, and no
// session gives kLiveSessionNotRunning.
std::expected<std::string, std::string> LiveSessionFeed::session_id_or_reason() {
  auto id = read_session_id();
  if (!id) return std::unexpected(fmt::format("cannot read the pelvaron session state: {}", shell::error_text(id.error())));
  if (!*id) return std::unexpected(std::string(kLiveSessionNotRunning));
  return std::move(**id);
}

// Locks only the session's newest-frame-set cell and reads whether a set exists and its id,
// copying no frame data.
std::expected<std::optional<std::uint64_t>, LiveSessionError> LiveSessionFeed::newest_frame_set_id(
    live::LiveSession& session) {
  auto newest = session.shared->newest_frame_set.lock();
  if (!newest) return std::unexpected(shell::live_error::StateLock{});
  if (!(*newest)->has_value()) return std::optional<std::uint64_t>();
  return std::optional((**newest)->frame_set_id);
}

std::expected<live::FrameSetCopy, std::string> LiveSessionFeed::wait_for_frame_set(
    const std::string& session_id, bool need_newer, const std::optional<std::string>& previous, FeedDuration timeout) {
  // The deadline is fixed once, so the total poll time stays near timeout however many rounds run.
  const auto deadline = clock_.monotonic_now() + timeout;
  const FeedDuration interval = std::min(timeout, kPollInterval);
  while (true) {
    // The session is resolved again on every round, so a session that stops or is replaced during
    // the wait ends it with an error instead of polling a stale one.
    auto session = live::current_live_session(*slot_, session_id);
    if (!session) return std::unexpected(read_failure(session.error()));
    auto newest = newest_frame_set_id(**session);
    if (!newest) return std::unexpected(read_failure(newest.error()));
    // The id is read first, so a set already seen is not copied again.
    const bool seen = need_newer && *newest && previous == live::id_text(**newest);
    // A set is copied only when one exists and, under need_newer, its id differs from previous; a
    // copy that comes back empty falls through to the deadline check and the next poll.
    if (*newest && !seen) {
      auto copy = live::current_frame_set(*slot_, session_id);
      if (!copy) return std::unexpected(read_failure(copy.error()));
      if (*copy) return std::move(**copy);
    }
    // The deadline is tested after the first look, so even a zero timeout checks the session once
    // before failing.
    if (clock_.monotonic_now() >= deadline) {
      const std::string stuck = need_newer ? fmt::format(" (frame set stuck at {})", previous.value_or("")) : "";
      return std::unexpected(fmt::format(
          "waited {} and still no new whole frame set{} (the session is running but produced no frames)",
          format_wait_time(timeout), stuck));
    }
    clock_.sleep_for(interval);
  }
}

// Takes whatever whole set is newest at the moment of asking, with no requirement that it be newer
// than one seen before.
PaneResult LiveSessionFeed::pane(StationPane pane, FeedDuration timeout) {
  auto id = session_id_or_reason();
  if (!id) return std::unexpected(std::move(id.error()));
  auto set = wait_for_frame_set(*id, false, std::nullopt, timeout);
  if (!set) return std::unexpected(std::move(set.error()));
  return extract_pane(pane, *set);
}

// Retries whole frame sets until left and right share a timestamp, with every round bounded by one
// deadline. After a mismatch, previous becomes that set's id and mismatch turns on, so the next
// wait asks for a newer set instead of returning the same one again. A given other_than has the
// same effect from the first round.
PanePairResult LiveSessionFeed::wait_pair(FeedDuration timeout, const std::optional<std::string>& other_than) {
  auto id = session_id_or_reason();
  if (!id) return std::unexpected(std::move(id.error()));
  const auto deadline = clock_.monotonic_now() + timeout;
  bool mismatch = false;
  std::uint64_t last_left = 0;
  std::uint64_t last_right = 0;
  std::optional<std::string> previous = other_than;
  while (true) {
    const auto now = clock_.monotonic_now();
    // Clamps to zero once past the deadline, so the remaining time passed down is never negative.
    const FeedDuration remaining = now >= deadline ? FeedDuration::zero() : deadline - now;
    if (remaining == FeedDuration::zero()) {
      // Reached only when the loop top finds the deadline passed; a wait that expires inside
      // wait_for_frame_set returns its own text through the check below.
      if (mismatch) {
        return std::unexpected(fmt::format(
            "waited {} and never got a left/right pair sharing one PTS (last seen: left {} \u00b5s, right {} \u00b5s) "
            "--the device feeds one pre-GDC pair to both eyes, so different timestamps mean different instants",
            format_wait_time(timeout), last_left, last_right));
      }
      return std::unexpected(fmt::format(
          "waited {} and still no whole frame set (the session is running but produced no frames)",
          format_wait_time(timeout)));
    }
    auto set = wait_for_frame_set(*id, mismatch || previous.has_value(), previous, remaining);
    if (!set) return std::unexpected(std::move(set.error()));
    auto left = extract_pane(StationPane::Left, *set);
    if (!left) return std::unexpected(std::move(left.error()));
    auto right = extract_pane(StationPane::Right, *set);
    if (!right) return std::unexpected(std::move(right.error()));
    // Equal nonzero timestamps accept the pair: left 1000 with right 1000 returns at once, while
    // left 1000 with right 1033 drops the set. One zero timestamp against a nonzero one counts as
    // a mismatch, not as missing timestamps.
    if (left->timestamp_us == right->timestamp_us && left->timestamp_us != 0) {
      say(fmt::format("[station] left/right pair: shared PTS {} \u00b5s (sequence left {} / right {})",
                      left->timestamp_us, left->sequence, right->sequence));
      return std::pair(std::move(*left), std::move(*right));
    }
    if (left->timestamp_us == 0 && right->timestamp_us == 0) {
      say(fmt::format("[station] left/right pair: the device gave no timestamps for either eye (0/0), so sync cannot "
                      "be verified --accepting on same-frame-set grounds only; sequence left {} / right {}",
                      left->sequence, right->sequence));
      return std::pair(std::move(*left), std::move(*right));
    }
    say(fmt::format("[station] dropping a frame set whose left/right timestamps disagree (left {} \u00b5s vs right {} "
                    "\u00b5s); waiting for the next pair",
                    left->timestamp_us, right->timestamp_us));
    // Kept for the timeout message, which reports the last disagreeing pair.
    last_left = left->timestamp_us;
    last_right = right->timestamp_us;
    previous = live::id_text(set->frame_set_id);
    mismatch = true;
  }
}

// A lock failure counts as not running, the same as an empty slot; the pane is ignored.
bool LiveSessionFeed::is_running(StationPane) {
  auto id = read_session_id();
  return id && id->has_value();
}

// Gives a reason only for a readable empty slot; a lock failure yields no reason even though
// is_running reports false.
std::optional<std::string> LiveSessionFeed::not_running_reason(StationPane) {
  auto id = read_session_id();
  if (!id || id->has_value()) return std::nullopt;
  return std::string(kLiveSessionNotRunning);
}

// When no session id can be had, the reason text is returned in place of the description.
std::string LiveSessionFeed::describe() {
  auto id = session_id_or_reason();
  if (!id) return std::move(id.error());
  return fmt::format(
      "pelvaron strict frame-set session {} (stream {}=depth Depth16, {}=left IR,{}=right IR); the station only reads "
      "and never contends",
      *id, live::kDepthStream, live::kLeftIrStream, live::kRightIrStream);
}

// Writes to the console_ given at construction, flushing so each line appears at once even on a
// buffered stream.
void LiveSessionFeed::say(const std::string& line) {
  // One call per line, so lines of concurrent callers never interleave.
  std::fprintf(console_, "%s\n", line.c_str());
  std::fflush(console_);
}

}  // namespace station
