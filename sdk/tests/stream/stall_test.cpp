// Stall recovery on the virtual clock: restarts 2 s after the last frame,
// then after 2, 4, 8, 16, 30 and 30 s; a good frame resets the interval.
#include <string>
#include <vector>

#include "stream/stream_fixture.h"

namespace kvz::testing {
namespace {

// The fixture adds a helper that drives a stalled stream with short reads and collects the virtual
// times at which restarts were reported.
class Stall : public StreamTest {
protected:
  // Reads with short time-outs until `count` restarts happened; returns the
  // virtual times of the restarts.
  std::vector<int64_t> restarts(kvz_stream* stream, size_t count) {
    std::vector<int64_t> times;
    // The loop breaks on any status other than a time-out, releasing a frame if one came, so a
    // stream that unexpectedly delivers frames cannot make it loop forever.
    while (times.size() < count) {
      kvz_frame* frame = nullptr;
      // 100 ms time-outs sample the virtual clock finely enough for the 0.15 s tolerance used in
      // the tests.
      const kvz_status status = kvz_stream_read_frame(stream, 100, &frame);
      EXPECT_EQ(status, KVZ_STATUS_TIMEOUT);
      if (status != KVZ_STATUS_TIMEOUT) {
        kvz_frame_release(frame);
        break;
      }
      // A restart is reported only through the last-error text of a TIMEOUT return, and its time
      // is read from the virtual clock.
      if (std::string(kvz_get_last_error()) == "stalled UVC stream restarted") times.push_back(world.now_ns());
      else EXPECT_STREQ(kvz_get_last_error(), "stream poll timed out");
    }
    return times;
  }
};

// Virtual times are in nanoseconds.
constexpr int64_t kSecond = 1'000'000'000;

TEST_F(Stall, RestartsBackOffAndResetAfterAGoodFrame) {
  StreamPtr stream = started(kDepth640);
  const std::string node = depth_node();
  FramePtr frame = read(stream.get());
  const int64_t last_frame = world.now_ns();
  world.set_stalled(camera, 0, true);
  ::testing::internal::CaptureStderr();
  const std::vector<int64_t> times = restarts(stream.get(), 7);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(times.size(), 7u);
  // The first gap is measured from the last good frame and each later gap from the previous
  // restart. The interval doubles from 2 s and stops at 30 s.
  const std::vector<int64_t> intervals_s = {2, 2, 4, 8, 16, 30, 30};
  int64_t previous = last_frame;
  for (size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(static_cast<double>(times[i] - previous), static_cast<double>(intervals_s[i] * kSecond),
                0.15 * kSecond);
    previous = times[i];
  }
  std::string lines;
  // Every restart writes exactly one recovery line naming the node to stderr.
  for (int i = 0; i < 7; ++i) lines += "recovering stalled UVC stream " + node + "\n";
  EXPECT_EQ(err, lines);

  world.set_stalled(camera, 0, false);
  FramePtr after = read(stream.get());
  // Restarts do not reset frame numbering, so the next good frame is number 2.
  EXPECT_EQ(info_of(after.get()).frame_number, 2u);
  EXPECT_GT(info_of(after.get()).timestamp_us, info_of(frame.get()).timestamp_us)
      << "device time continues across restarts";
  // A good frame resets the back-off, so the next two restarts come 2 s apart again rather than 30
  // s.
  const int64_t good = world.now_ns();
  world.set_stalled(camera, 0, true);
  const std::vector<int64_t> again = restarts(stream.get(), 2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NEAR(static_cast<double>(again[0] - good), 2.0 * kSecond, 0.15 * kSecond);
  EXPECT_NEAR(static_cast<double>(again[1] - again[0]), 2.0 * kSecond, 0.15 * kSecond);
}

// Five 2 s reads keep the stream stalled for 10 s, well past the 2 s interval, yet with no frame
// yet seen every read is a plain poll time-out.
TEST_F(Stall, NoRestartBeforeTheFirstFrame) {
  StreamPtr stream = started(kDepth640);
  world.set_stalled(camera, 0, true);
  for (int i = 0; i < 5; ++i) {
    kvz_frame* frame = nullptr;
    EXPECT_TRUE(fails_with(kvz_stream_read_frame(stream.get(), 2000, &frame), KVZ_STATUS_TIMEOUT,
                           "stream poll timed out"));
  }
}

}  // namespace
}  // namespace kvz::testing
