#pragma once
// Live sessions installed by the test factory (a chosen id, frame sets the
// test publishes, no SDK and no thread) and a clock whose sleep publishes
// the next scripted frame set, so waits run without sleeping.

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/live_session/live_session.h"
#include "app/station/live_camera/live_session_feed.h"
#include "app/station/source/tests/console_capture.h"
#include "base/clock.h"

namespace station::testing {

// Monotonic time moves only by sleeping; each sleep then runs `on_sleep`.
class ScriptedClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns_.load()));
  }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    now_ns_ += duration.count();
    ++sleeps;
    if (on_sleep) on_sleep();
  }

  std::function<void()> on_sleep;
  mutable std::atomic<int> sleeps{0};

 private:
  mutable std::atomic<std::int64_t> now_ns_{0};
};


inline live::FrameSetMember member(std::uint32_t stream, std::uint32_t format, std::vector<std::uint8_t> payload,
                                   std::uint64_t timestamp_us = 1000, std::uint32_t width = 2,
                                   std::uint32_t height = 1, std::uint32_t stride = 4, std::uint32_t sequence = 7) {
  return live::FrameSetMember{.payload = std::move(payload),
                              .device_timestamp_us = timestamp_us,
                              .stream_id = stream,
                              .format_id = format,
                              .width = width,
                              .height = height,
                              .stride_bytes = stride,
                              .native_sequence = sequence};
}

inline const std::vector<std::uint8_t> kTinyJpeg = {0xFF, 0xD8, 0xFF, 0xD9};

// Depth (1x2 of 1200 and 1300 mm), left and right eyes; eyes at the given
// timestamps.
inline std::vector<live::FrameSetMember> stereo_members(std::uint64_t left_us = 1000, std::uint64_t right_us = 1000) {
  return {member(live::kDepthStream, 1, {0xB0, 0x04, 0x14, 0x05}),
          member(live::kLeftIrStream, 2, kTinyJpeg, left_us, 2, 1, 2, 11),
          member(live::kRightIrStream, 6, kTinyJpeg, right_us, 2, 1, 2, 12)};
}

inline void publish(live::LiveSession& session, std::uint64_t id, std::vector<live::FrameSetMember> members) {
  auto newest = session.shared->newest_frame_set.lock();
  if (newest) **newest = live::LiveFrameSet{std::move(members), id, false};
}

// A slot, its feed on the scripted clock, and a console for the pair lines.
struct FeedRig {
  std::shared_ptr<live::LiveSessionSlot> slot = std::make_shared<live::LiveSessionSlot>();
  ScriptedClock clock;
  Console console;
  std::shared_ptr<LiveSessionFeed> feed = std::make_shared<LiveSessionFeed>(slot, clock, console.file());

  std::shared_ptr<live::LiveSession> install(std::uint64_t id) { return live::install_test_session(*slot, id); }

  // Each sleep publishes the next of `sets` (id, members) into `session`.
  void script(std::shared_ptr<live::LiveSession> session,
              std::vector<std::pair<std::uint64_t, std::vector<live::FrameSetMember>>> sets) {
    auto queue = std::make_shared<std::deque<std::pair<std::uint64_t, std::vector<live::FrameSetMember>>>>(
        sets.begin(), sets.end());
    clock.on_sleep = [session, queue] {
      if (queue->empty()) return;
      publish(*session, queue->front().first, std::move(queue->front().second));
      queue->pop_front();
    };
  }
};

}  // namespace station::testing
