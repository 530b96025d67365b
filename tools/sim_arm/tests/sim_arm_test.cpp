// The simulated arm checked on its own: its frames against the protocol's
// worked examples, and its board model (travel, cache, torque) driven by raw
// frames written to the port, with a manual clock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "base/unique_fd.h"
#include "tools/sim_arm/sim_arm.h"

namespace sim_arm {
namespace {

using namespace std::chrono_literals;

// Sums from id on: FF + 02 + 0B = 0x10C; 0x10C mod 256 is 0x0C, and FF - 0C = F3. Second frame: 03
// + 04 + 03 + 28 + 01 = 0x33, and FF - 33 = CC.
TEST(SimWire, WorkedExamples) {
  EXPECT_EQ(build_frame(0xFF, 0x0B, {}), (Bytes{0xFF, 0xFF, 0xFF, 0x02, 0x0B, 0xF3}));
  EXPECT_EQ(build_frame(0x03, 0x03, Bytes{0x28, 0x01}), (Bytes{0xFF, 0xFF, 0x03, 0x04, 0x03, 0x28, 0x01, 0xCC}));
  EXPECT_EQ(build_frame(0xFF, 0x33, Bytes{0x02, 0x00, 0x08, 0xC8, 0x00}),
            (Bytes{0xFF, 0xFF, 0xFF, 0x07, 0x33, 0x02, 0x00, 0x08, 0xC8, 0x00, 0xF4}));
}

// Three noise bytes, a good read frame, then a torque frame whose checksum is one too high. The
// first push stops just after the first FF of frame a. Both pushes come before any next call, so
// they test that push accumulates.
TEST(SimWire, CollectorSkipsNoiseAndSplitsFrames) {
  RequestCollector collector;
  Bytes stream{0x00, 0x17, 0xFE};
  const Bytes a = build_frame(0xFF, 0x0B, {});
  const Bytes b = build_frame(0x02, 0x03, Bytes{0x28, 0x00}, 1);
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), b.begin(), b.end());
  collector.push({stream.data(), 4});
  collector.push({stream.data() + 4, stream.size() - 4});
  auto first = collector.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->raw, a);
  // Only the three noise bytes are skipped; the bad frame is returned, not dropped.
  EXPECT_EQ(collector.skipped_bytes(), 3u);
  auto second = collector.next();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->checksum_ok);
  EXPECT_FALSE(collector.next());
}

class SimBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start positions of 1000 make travel from a value other than the default 2048.
    auto started = SimArm::start({.clock = &clock, .start_positions = {1000, 1000, 1000, 1000, 1000, 1000}});
    ASSERT_TRUE(started) << started.error();
    arm = std::move(*started);
    // Opens the slave path as the product would, from the test's side.
    port = base::UniqueFd(::open(arm->port_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(port);
    termios raw{};
    ::tcgetattr(port.get(), &raw);
    ::cfmakeraw(&raw);
    // VMIN 0 with VTIME 5 makes read return empty after half a second of silence, so read_reply
    // ends instead of hanging.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 5;
    ::tcsetattr(port.get(), TCSANOW, &raw);
  }
  // sent is a running total, which works because clear_received is never called here. Waiting
  // before returning means each move has taken its start time from the manual clock before a test
  // advances it.
  void send(const Bytes& frame) {
    ASSERT_EQ(::write(port.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(arm->wait_for_requests(++sent, 2s));
  }
  // Stops at size or at the first empty read, so a board that goes quiet yields a short result.
  Bytes read_reply(std::size_t size) {
    Bytes out;
    std::uint8_t buffer[64];
    while (out.size() < size) {
      const ssize_t n = ::read(port.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  base::ManualClock clock;
  std::unique_ptr<SimArm> arm;
  base::UniqueFd port;
  std::size_t sent = 0;
};

TEST_F(SimBoard, SyncMoveTravelsAtTheRequestedSpeedAndLeavesTheCacheAlone) {
  // Axis 2 mirrored (4096 - 1600 = 2496), claw coded ((1195 + 5359) / 4 = 1638).
  Bytes p;
  // Six axis values, then speed 300, each little-endian.
  for (std::uint16_t v : {1600, 2496, 1600, 1600, 1600, 1638, 300}) {
    p.push_back(static_cast<std::uint8_t>(v & 0xFF));
    p.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  send(build_frame(0xFF, 0x45, p));
  clock.advance(1500ms);  // speed 300 moves 200 counts a second
  // 1500 ms at 0.2 counts per ms is 300 counts, so 1000 becomes 1300. The claw's target is 1193,
  // only 193 away, so it has already arrived.
  EXPECT_EQ(arm->positions(), (Counts{1300, 1300, 1300, 1300, 1300, 1193}));  // the claw had 193 to go
  clock.advance(10s);
  EXPECT_EQ(arm->positions(), (Counts{1600, 1600, 1600, 1600, 1600, 1193}));
  EXPECT_EQ(arm->cached_positions(), (Counts{1000, 1000, 1000, 1000, 1000, 1000}));
  send(build_frame(0xFF, 0x0B, {}));
  // FF FF, id, len, instruction, 24 parameters, sum: 30 bytes, with len 24 + 2 = 26.
  const Bytes reply = read_reply(30);
  ASSERT_EQ(reply.size(), 30u);
  EXPECT_EQ(reply[2], 0x5A);
  EXPECT_EQ(reply[3], 26);
  // 5 skips the header, id, len and instruction, and 12 skips the coordinate block, landing on
  // axis 1's position.
  EXPECT_EQ(le16(reply, 5 + 12), 1000) << "the cache was not refreshed by the move";
  arm->update_knobs([](Knobs& k) { k.cache_follows_servos = true; });
  send(build_frame(0xFF, 0x0B, {}));
  // The read now copies the servos into the cache before replying, so axis 1 shows its arrived
  // 1600.
  EXPECT_EQ(le16(read_reply(30), 5 + 12), 1600);
}

TEST_F(SimBoard, ExactMovesTorqueAndAFailingServo) {
  // Servo 4 ignores both its move and its torque release, so it stays at 1000 and locked.
  arm->update_knobs([](Knobs& k) { k.failing_servo = 4; });
  for (std::uint8_t servo = 1; servo <= 6; ++servo) {
    // D0 07 is 2000, low byte first.
    send(build_frame(0xFF, 0x33, Bytes{servo, 0xD0, 0x07, 200, 0}));  // to 2000, time 200
    send(build_frame(servo, 0x03, Bytes{0x28, 0x00}));
  }
  clock.advance(15ms);  // 1000 counts take 3 * 1000 * 200 / 40000 = 15 ms
  EXPECT_EQ(arm->positions(), (Counts{2000, 2000, 2000, 1000, 2000, 2000}));
  EXPECT_EQ(arm->torque_locked(), (std::array<bool, 6>{false, false, false, true, false, false}));
}

}  // namespace
}  // namespace sim_arm
