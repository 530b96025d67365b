#pragma once
// The newest preview frame of each stream, with a token per publish, and the
// gate that holds Left and Right IR frames until their partner arrives so a
// pair reaches the page together.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "app/live_session/frame_records.h"

namespace live {

inline constexpr std::size_t kPairingQueueCapacity = 8;

struct NewestStreamFrame {
  std::shared_ptr<const StreamFrame> frame;
  std::uint64_t token = 0;
  bool handed_out = false;
};

struct HandedOutStreamFrame {
  std::shared_ptr<const StreamFrame> frame;
  std::uint64_t token = 0;
  bool fetched = false;
};

struct StreamCounters {
  std::uint64_t last_token = 0;
  std::uint64_t stream_replaced = 0;
  std::uint64_t stream_frames = 0;
  std::uint64_t gate_held = 0;
  std::uint64_t gate_overwritten = 0;
  std::uint64_t pairs = 0;
  std::uint64_t unpaired = 0;
  std::uint64_t repeated = 0;
  std::uint64_t polls = 0;
  std::array<std::uint64_t, 4> fetched{};  // by stream id; 0 and 4 never counted
};

struct StreamTable {
  std::deque<std::shared_ptr<const StreamFrame>> left_queue;
  std::deque<std::shared_ptr<const StreamFrame>> right_queue;
  std::map<std::uint32_t, NewestStreamFrame> newest;
  std::map<std::uint32_t, HandedOutStreamFrame> handed_out;
  StreamCounters counters;
};

// Makes `frame` the newest of its stream under a fresh token.
void publish_stream_frame(StreamTable& table, std::shared_ptr<const StreamFrame> frame);

// One accepted single frame: repeats are dropped, IR frames go through the
// pairing gate, every other stream is published at once.
void accept_stream_frame(StreamTable& table, std::shared_ptr<const StreamFrame> frame);

}  // namespace live
