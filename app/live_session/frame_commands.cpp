/*
 * Answers the page's live-session queries from state the acquisition thread publishes: the newest
 * frame set, the per-stream table of newest frames, and the counters. Each entry point first
 * resolves the current session by id, then locks the part it needs; a lock that fails yields
 * StateLock. Polls return descriptors without bytes, or null when there is nothing new. Bytes are
 * fetched afterwards by frame-set id or by the token a poll handed out, and a set or frame that
 * has since been replaced gives FrameSetReplaced. A stream gets no new descriptor until the last
 * one handed out for it has been fetched.
 */
#include "app/live_session/frame_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "app/shell/log_values.h"

namespace live {
namespace {

using base::json::Ordered;
using shell::live_error::DepthPayloadInvalid;
using shell::live_error::DepthSampleOutOfRange;
using shell::live_error::FrameSetReplaced;
using shell::live_error::MemberMissing;
using shell::live_error::StateLock;

// Maps a format id to the media type the page is told: 1 gives "depth16le", 2 and 6 give
// "image/jpeg", and any other id gives a generic byte type.
const char* media_type(std::uint32_t format_id) {
  if (format_id == 1) return "depth16le";
  if (format_id == 2 || format_id == 6) return "image/jpeg";
  return "application/octet-stream";
}

// Describes one frame-set member without its bytes; dataSize tells the page how many bytes the
// later member fetch returns.
Ordered member_descriptor(const FrameSetMember& member) {
  Ordered out = Ordered::object();
  out["streamId"] = member.stream_id;
  out["formatId"] = member.format_id;
  out["width"] = member.width;
  out["height"] = member.height;
  out["strideBytes"] = member.stride_bytes;
  out["mediaType"] = media_type(member.format_id);
  out["dataSize"] = static_cast<std::uint64_t>(member.payload.size());
  return out;
}

// Like member_descriptor, plus the stream frame's identity. The frame-set id is the frame's sync
// timestamp, and the token must be sent back to fetch this frame. Wide values are written through
// id_text.
Ordered frame_descriptor(const StreamFrame& frame, std::uint64_t token) {
  Ordered out = Ordered::object();
  out["streamId"] = frame.stream_id;
  out["frameSetId"] = id_text(frame.sync_timestamp);
  out["formatId"] = frame.format_id;
  out["width"] = frame.width;
  out["height"] = frame.height;
  out["strideBytes"] = frame.stride_bytes;
  out["nativeSequence"] = frame.native_sequence;
  out["deviceTimestampUs"] = id_text(frame.device_timestamp_us);
  out["syncFlags"] = frame.sync_flags;
  out["token"] = id_text(token);
  out["mediaType"] = media_type(frame.format_id);
  out["dataSize"] = static_cast<std::uint64_t>(frame.payload.size());
  return out;
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) { return std::ranges::find(ids, id) != ids.end(); }

// The counters as JSON, plus a copy of the worker error so callers need not read it back out of
// the JSON.
struct Statistics {
  Ordered json;
  std::optional<std::string> worker_error;
};

// Holds the statistics lock and the stream-table lock together, taken in that order, so every
// counter comes from one moment.
std::expected<Statistics, LiveSessionError> collect_statistics(LiveSession& session) {
  auto statistics = session.shared->statistics.lock();
  if (!statistics) return std::unexpected(StateLock{});
  auto table = session.shared->stream_table.lock();
  if (!table) return std::unexpected(StateLock{});
  // Pipeline counters not yet read by the worker are reported as zeros.
  const kvz_pipeline_statistics pipeline = (*statistics)->pipeline.value_or(kvz_pipeline_statistics{});
  const StreamCounters& c = (*table)->counters;
  Ordered out = Ordered::object();
  out["sessionId"] = id_text(session.session_id);
  out["emittedFrameSets"] = id_text(pipeline.framesets_completed);
  out["rejectedMetadata"] = id_text(pipeline.rejected);
  out["rejectedRepeated"] = id_text(pipeline.repeated);
  out["rejectedDuplicate"] = id_text(pipeline.duplicate);
  out["droppedOverflow"] = id_text(pipeline.queue_overflow);
  out["droppedIncomplete"] = id_text(pipeline.discarded_at_stop);
  out["consumerReplaced"] = id_text((*statistics)->consumer_replaced);
  out["streamReplaced"] = id_text(c.stream_replaced);
  out["streamFrames"] = id_text(c.stream_frames);
  out["streamGateHeld"] = id_text(c.gate_held);
  out["streamGateOverwritten"] = id_text(c.gate_overwritten);
  out["streamPairs"] = id_text(c.pairs);
  out["streamUnpaired"] = id_text(c.unpaired);
  out["streamRepeated"] = id_text(c.repeated);
  out["streamPolls"] = id_text(c.polls);
  out["workerRounds"] = id_text((*statistics)->worker_rounds);
  out["workerFrames"] = id_text((*statistics)->worker_frames);
  const auto& error = (*statistics)->worker_error;
  out["workerError"] = error ? Ordered(*error) : Ordered(nullptr);
  return Statistics{std::move(out), error};
}

// One throttle shared by every session in the process, guarded by its own mutex.
struct TraceState {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last;
};
TraceState& trace_state() {
  static TraceState state;
  return state;
}

}  // namespace

// Returns the newest frame set, or null when there is none or when `after` already names it.
std::expected<Ordered, LiveSessionError> poll_frame_set(LiveSessionSlot& slot, std::string_view session_id,
                                                        const std::optional<std::string>& after) {
  auto session = current_live_session(slot, session_id);
  if (!session) return std::unexpected(session.error());
  auto newest = (*session)->shared->newest_frame_set.lock();
  if (!newest) return std::unexpected(StateLock{});
  if (!(*newest)->has_value()) return Ordered(nullptr);
  LiveFrameSet& set = ***newest;
  if (after && *after == id_text(set.frame_set_id)) return Ordered(nullptr);
  // Marking the set delivered stops publish_frame_set from counting its replacement as
  // consumerReplaced.
  set.delivered = true;
  std::uint64_t native = 0;
  Ordered members = Ordered::array();
  // The set's native timestamp is the earliest member timestamp: members at 100, 90 and 95 give
  // 90. With no members it stays 0.
  for (std::size_t i = 0; i < set.members.size(); ++i) {
    const auto stamp = set.members[i].device_timestamp_us;
    native = i == 0 ? stamp : std::min(native, stamp);
    members.push_back(member_descriptor(set.members[i]));
  }
  Ordered out = Ordered::object();
  out["sessionId"] = id_text((*session)->session_id);
  out["frameSetId"] = id_text(set.frame_set_id);
  out["nativeTimestampUs"] = id_text(native);
  out["members"] = std::move(members);
  return out;
}

// Only the newest set can be read. An older id gives FrameSetReplaced, and a stream id that is not
// among its members gives MemberMissing.
std::expected<Bytes, LiveSessionError> frame_set_member_bytes(LiveSessionSlot& slot, std::string_view session_id,
                                                              std::string_view frame_set_id, std::uint32_t stream_id) {
  auto session = current_live_session(slot, session_id);
  if (!session) return std::unexpected(session.error());
  auto newest = (*session)->shared->newest_frame_set.lock();
  if (!newest) return std::unexpected(StateLock{});
  if (!(*newest)->has_value() || id_text((**newest)->frame_set_id) != frame_set_id) {
    return std::unexpected(FrameSetReplaced{});
  }
  for (const FrameSetMember& member : (**newest)->members) {
    if (member.stream_id == stream_id) return member.payload;
  }
  return std::unexpected(MemberMissing{});
}

// Hands out at most one descriptor per selected, active stream and records each one in handed_out
// under its token. The result is sorted by stream id, or null when nothing was handed out.
std::expected<Ordered, LiveSessionError> poll_stream_frames(LiveSessionSlot& slot, std::string_view session_id,
                                                            const StreamIds& stream_ids,
                                                            const StreamIds& active_stream_ids,
                                                            const base::Clock& trace_clock) {
  auto session = current_live_session(slot, session_id);
  if (!session) return std::unexpected(session.error());
  // This takes the statistics and table locks itself, so it runs before the table lock below is
  // taken.
  live_trace_if_due(**session, trace_clock);
  // No selection means streams 1 to 4. No active list means the selection is the active list.
  const std::vector<std::uint32_t> selected = stream_ids.value_or(std::vector<std::uint32_t>{1, 2, 3, 4});
  const std::vector<std::uint32_t> active = active_stream_ids.value_or(selected);
  std::vector<std::pair<std::uint32_t, Ordered>> described;
  {
    auto table = (*session)->shared->stream_table.lock();
    if (!table) return std::unexpected(StateLock{});
    StreamTable& t = **table;
    ++t.counters.polls;
    for (auto& [stream, newest] : t.newest) {
      // Dropping an inactive stream's hand-out and clearing its flag lets its newest frame be
      // offered again once the stream is active.
      if (!contains(active, stream)) {
        if (t.handed_out.erase(stream) > 0) newest.handed_out = false;
        continue;
      }
      if (!contains(selected, stream) || newest.handed_out) continue;
      const auto handed = t.handed_out.find(stream);
      // A hand-out not yet fetched blocks the next one for that stream. Fetching it through
      // latest_stream_frame clears the way.
      if (handed != t.handed_out.end() && !handed->second.fetched) continue;
      newest.handed_out = true;
      t.handed_out[stream] = HandedOutStreamFrame{newest.frame, newest.token, false};
      described.emplace_back(stream, frame_descriptor(*newest.frame, newest.token));
    }
  }
  if (described.empty()) return Ordered(nullptr);
  // stable_sort keeps equal stream ids in table order.
  std::ranges::stable_sort(described, {}, &std::pair<std::uint32_t, Ordered>::first);
  Ordered frames = Ordered::array();
  for (auto& [stream, descriptor] : described) frames.push_back(std::move(descriptor));
  Ordered out = Ordered::object();
  out["sessionId"] = id_text((*session)->session_id);
  out["frames"] = std::move(frames);
  return out;
}

std::expected<std::shared_ptr<const StreamFrame>, LiveSessionError> latest_stream_frame(LiveSessionSlot& slot,
                                                                                        std::string_view session_id,
                                                                                        std::uint32_t stream_id,
                                                                                        std::string_view token) {
  auto session = current_live_session(slot, session_id);
  if (!session) return std::unexpected(session.error());
  return latest_stream_frame(**session, stream_id, token);
}

// The token must match the last hand-out for that stream, as text. A newer hand-out or no hand-out
// gives FrameSetReplaced.
std::expected<std::shared_ptr<const StreamFrame>, LiveSessionError> latest_stream_frame(LiveSession& session,
                                                                                        std::uint32_t stream_id,
                                                                                        std::string_view token) {
  auto table = session.shared->stream_table.lock();
  if (!table) return std::unexpected(StateLock{});
  const auto entry = (*table)->handed_out.find(stream_id);
  if (entry == (*table)->handed_out.end() || id_text(entry->second.token) != token) {
    return std::unexpected(FrameSetReplaced{});
  }
  entry->second.fetched = true;
  // Only streams 1 to 3 are counted. These counts feed the trace line's d, l and r figures.
  if (stream_id >= 1 && stream_id <= 3) ++(*table)->counters.fetched[stream_id];
  return entry->second.frame;
}

std::expected<Bytes, LiveSessionError> stream_frame_bytes(LiveSessionSlot& slot, std::string_view session_id,
                                                          std::uint32_t stream_id, std::string_view token) {
  // The frame is immutable and shared: its bytes are copied after the table
  // lock is released, so a large copy never holds up the acquisition thread.
  auto frame = latest_stream_frame(slot, session_id, stream_id, token);
  if (!frame) return std::unexpected(frame.error());
  return (*frame)->payload;
}

// Reads one depth sample, in millimetres, from the newest set's depth member. The member must use
// the DEPTH16_LE format, or the call gives MemberMissing.
std::expected<Ordered, LiveSessionError> sample_frame_set_depth(LiveSessionSlot& slot, std::string_view session_id,
                                                                std::string_view frame_set_id, std::uint32_t x,
                                                                std::uint32_t y) {
  auto session = current_live_session(slot, session_id);
  if (!session) return std::unexpected(session.error());
  auto newest = (*session)->shared->newest_frame_set.lock();
  if (!newest) return std::unexpected(StateLock{});
  if (!(*newest)->has_value() || id_text((**newest)->frame_set_id) != frame_set_id) {
    return std::unexpected(FrameSetReplaced{});
  }
  const auto& members = (**newest)->members;
  const auto depth = std::ranges::find(members, kDepthStream, &FrameSetMember::stream_id);
  if (depth == members.end() || depth->format_id != KVZ_PIXEL_FORMAT_DEPTH16_LE) {
    return std::unexpected(MemberMissing{});
  }
  if (x >= depth->width || y >= depth->height) return std::unexpected(DepthSampleOutOfRange{});
  // 64-bit: in 32 bits the offset wraps, passes the length check and reads
  // the wrong pixel.
  const std::uint64_t stride = depth->stride_bytes;
  const std::uint64_t length = depth->payload.size();
  // Each row must hold width samples of 2 bytes each, and the payload must be exactly height rows
  // of stride bytes.
  if (stride < 2ull * depth->width || length != std::uint64_t{depth->height} * stride) {
    return std::unexpected(DepthPayloadInvalid{});
  }
  // Example: stride 1280, x 10, y 2 gives 2 × 1280 + 2 × 10 = 2580.
  const std::uint64_t offset = std::uint64_t{y} * stride + 2ull * x;
  if (offset + 2 > length) return std::unexpected(DepthPayloadInvalid{});
  // Little-endian: bytes 0x34 then 0x12 give 0x1234, which is 4660 mm.
  const auto millimeters =
      static_cast<std::uint16_t>(depth->payload[offset] | (depth->payload[offset + 1] << 8));
  Ordered out = Ordered::object();
  out["frameSetId"] = id_text((**newest)->frame_set_id);
  out["x"] = x;
  out["y"] = y;
  out["millimeters"] = millimeters;
  // 0 and 65535 are reported with valid false.
  out["valid"] = millimeters != 0 && millimeters != 65535;
  return out;
}

std::expected<Ordered, LiveSessionError> live_session_statistics(LiveSessionSlot& slot, std::string_view session_id) {
  auto session = current_live_session(slot, session_id);
  if (!session) return std::unexpected(session.error());
  auto statistics = collect_statistics(**session);
  if (!statistics) return std::unexpected(statistics.error());
  return std::move(statistics->json);
}

// Writes one counter line to stderr at most once a second across all sessions. The clock is passed
// in, so tests can drive it.
void live_trace_if_due(LiveSession& session, const base::Clock& clock) {
  // The variable only needs to be set; any value, empty included, turns tracing on.
  if (std::getenv("KVZ_LIVE_TRACE") == nullptr) return;
  {
    TraceState& state = trace_state();
    std::lock_guard lock(state.mutex);
    const auto now = clock.monotonic_now();
    // The throttle mutex is released before statistics are collected, so it is never held together
    // with the session locks.
    if (state.last && now - *state.last < std::chrono::seconds(1)) return;
    state.last = now;
  }
  auto statistics = collect_statistics(session);
  if (!statistics) return;
  std::array<std::uint64_t, 4> fetched{};
  // The fetched counts are read under a second, separate lock, so they can be slightly newer than
  // the rest of the line.
  if (auto table = session.shared->stream_table.lock()) fetched = (*table)->counters.fetched;
  const Ordered& s = statistics->json;
  // Every key named below must hold a string, as collect_statistics writes them through id_text;
  // get would fail on any other kind of value.
  const auto text = [&](const char* key) { return s[key].get<std::string>(); };
  const std::string error =
      statistics->worker_error ? shell::format_optional_env_value(statistics->worker_error->c_str()) : "None";
  const std::string line = fmt::format(
      "[live] sets {} | frames {} | pairs {} | unpaired {} | repeated {} | held {} | overwritten {} | replaced {} | "
      "polls {} | overflow {} | taken d{} l{} r{} | error {}\n",
      text("emittedFrameSets"), text("streamFrames"), text("streamPairs"), text("streamUnpaired"),
      text("streamRepeated"), text("streamGateHeld"), text("streamGateOverwritten"), text("streamReplaced"),
      text("streamPolls"), text("droppedOverflow"), fetched[1], fetched[2], fetched[3], error);
  std::fputs(line.c_str(), stderr);
}

// Clears the throttle, so the next traced call prints at once.
void reset_live_trace_for_test() {
  TraceState& state = trace_state();
  std::lock_guard lock(state.mutex);
  state.last.reset();
}

}  // namespace live
