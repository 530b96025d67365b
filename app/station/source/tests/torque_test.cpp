// The manual teaching window on a manual clock, with the frames the
// simulated arm records.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/station/config/tests/config_text.h"
#include "app/station/source/station.h"
#include "app/station/source/tests/sim_station_fixture.h"
#include "app/station/transport/tests/flaky_syscalls.h"
#include "tools/sim_arm/sim_arm.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using testing::ConfigText;

// Instructions in arrival order, torque writes shown with their value:
// "0B", "33", "03=0".
std::string frames(const sim_arm::SimArm& sim) {
  std::string out;
  for (const auto& request : sim.requests()) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", request.instruction);
    // Only 0x03 frames that carry parameters get their last parameter appended, so 03=0 is a
    // torque write of 0. Every other frame shows only its instruction code.
    if (request.instruction == 0x03 && !request.parameters.empty()) {
      out += fmt::format("={}", request.parameters.back());
    }
  }
  return out;
}

using testing::shared_log;

using ManualWindowTest = testing::SimStation;

// The expected release record: 0B, six 33 frames, 0B, then six torque writes of 0. That makes 14
// requests, which is the count the test waits for.
const std::string kRelease = "0B 33 33 33 33 33 33 0B 03=0 03=0 03=0 03=0 03=0 03=0";

TEST_F(ManualWindowTest, ReleaseOpensTheWindowAndItsLimitLocksAgain) {
  auto station = open();
  ASSERT_TRUE(station);
  auto released = station->command(command::release_torque, base::json::Value::object());
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_TRUE(released->is_null());
  // Moves and torque writes get no reply: wait until the arm has seen them.
  ASSERT_TRUE(sim->wait_for_requests(14, std::chrono::seconds(2)));
  EXPECT_EQ(frames(*sim), kRelease);
  const auto log = shared_log(*station);
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log.front().starts_with("walk to the safe pose once before releasing torque: park [2043, 2092, 1195, "
                                      "1250, 2000, 1200] (exact mode).\n  confirmation channel 0x0B; confirmation "
                                      "band Joint 1\u226420 "))
      << log.front();
  EXPECT_NE(log.front().find("(**provisional tolerance**"), std::string::npos);
  EXPECT_EQ(log.back(),
            "Torque released (manual teaching window): you can move the arm by hand to the position to record; "
            "\"Read\" and \"Record current position\" still work.\n  Note: it will not hold itself after you let go; "
            "support it before letting go.\n  The window lasts at most 600s; on timeout the torque is retracted "
            "automatically and the arm returns to the safe pose. You can also click \"Lock torque (return to the "
            "safe pose)\" to end it early.");
  // The window opens with its full 600 seconds left.
  EXPECT_EQ(station->manual_window().seconds_left, 600u);
  EXPECT_TRUE(station->manual_window().released);
  EXPECT_EQ(station->activity(), StationActivity::ManualWindow);
  {
    // state_code is read under the shared mutex because the station's threads write it.
    std::lock_guard lock(station->shared().mutex);
    EXPECT_EQ(station->shared().fields.state_code, 4);
  }

  // Released again: nothing goes out.
  sim->clear_received();
  ASSERT_TRUE(station->command(command::release_torque, base::json::Value::object()));
  EXPECT_EQ(frames(*sim), "");
  EXPECT_EQ(shared_log(*station).back(), "Manual teaching in progress: the torque is already released, nothing to do");

  // After 599,800 ms, 200 ms are left; seconds_left rounds up, so it still reads 1.
  clock->advance(std::chrono::milliseconds(599'800));
  EXPECT_EQ(station->manual_window().seconds_left, 1u);

  // Past the deadline the next arm operation locks and parks first.
  clock->advance(std::chrono::milliseconds(300));
  EXPECT_EQ(station->manual_window().seconds_left, 0u);
  const std::size_t before = shared_log(*station).size();
  ASSERT_TRUE(station->probe_arm());
  const auto after = shared_log(*station);
  ASSERT_GT(after.size(), before);
  EXPECT_EQ(after[before],
            "the manual teaching window hit its limit (600s): automatically retract the torque and return to the "
            "safe pose");
  EXPECT_TRUE(after.back().starts_with("locked the torque and sent the joint move back to the safe pose ([2043, "
                                       "2092, 1195, 1250, 2000, 1200], exact mode;"))
      << after.back();
  EXPECT_FALSE(station->manual_window().released);
  ASSERT_TRUE(sim->wait_for_requests(14, std::chrono::seconds(2)));
  // The lock runs in the opposite order to the release: six torque writes of 1 go out first, then
  // the same 0B, six 33, 0B frames.
  EXPECT_EQ(frames(*sim), "03=1 03=1 03=1 03=1 03=1 03=1 0B 33 33 33 33 33 33 0B");
}

// The serial line fails a chosen write while the window is open: once in
// the park walk after the torque is locked, once in the first torque write
// of the automatic retract.
class ManualWindowFaults : public testing::SimStation {
 protected:
  // Opens with the flaky syscall layer in place and releases torque. It returns null when the open
  // fails, and the tests assert on that.
  std::shared_ptr<Station> open_released() {
    auto station = open({}, nullptr, [this](StationServices& services) { services.syscalls = &flaky; });
    if (!station) return nullptr;
    auto released = station->command(command::release_torque, base::json::Value::object());
    EXPECT_TRUE(released) << released.error().message();
    return station;
  }
  // Writes go one frame per call: the torque lock writes six, then the walk
  // reads the positions (one) and sends its six moves.
  void fail_write(int counted_from_now) { flaky.fail_write_call = flaky.write_calls + counted_from_now; }
  // Reads the state code under the shared mutex, as the station's threads write it.
  std::uint8_t state_code(Station& station) {
    std::lock_guard lock(station.shared().mutex);
    return station.shared().fields.state_code;
  }

  testing::FlakySyscalls flaky;
};

TEST_F(ManualWindowFaults, ALockWhoseParkWalkFailsKeepsTheTorqueAndSaysSo) {
  auto station = open_released();
  ASSERT_TRUE(station);
  // Counted as described above, this offset lands inside the park walk, after all six torque-lock
  // writes have succeeded.
  fail_write(7);
  auto locked = station->command(command::lock_torque, base::json::Value::object());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code(), "arm_io");
  EXPECT_EQ(state_code(*station), 5);
  EXPECT_FALSE(station->manual_window().released) << "the torque is locked, so the window closed";
  const auto log = shared_log(*station);
  ASSERT_GE(log.size(), 2u);
  // The failure adds two lines: the lock outcome with the error, then the instruction to the
  // operator.
  EXPECT_EQ(log[log.size() - 2], "the torque is locked, but the joint move back to the safe pose was not sent: " +
                                     locked.error().message());
  EXPECT_EQ(log.back(),
            "  the torque stays locked (parking with released torque would drop the arm): hold the arm and retry "
            "\"Lock torque (return to the safe pose)\"");
}

TEST_F(ManualWindowFaults, AFailedAutomaticRetractFailsTheReadWithItsError) {
  auto station = open_released();
  ASSERT_TRUE(station);
  // 601 seconds is past the 600-second limit, so the read first runs the automatic retract.
  clock->advance(std::chrono::seconds(601));
  // An offset of 0 fails the very next write, which is the first torque write of the retract.
  fail_write(0);
  auto read = station->command(command::read_pose, base::json::Value::object());
  ASSERT_FALSE(read);
  EXPECT_EQ(state_code(*station), 5);
  EXPECT_TRUE(station->manual_window().released) << "a lock that failed leaves the window open";
  const auto log = shared_log(*station);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3],
            "the manual teaching window hit its limit (600s): automatically retract the torque and return to the "
            "safe pose");
  EXPECT_EQ(log[log.size() - 2], "locking the torque failed: " + read.error().message());
  EXPECT_EQ(log.back(),
            "  the torque may have been written only partially: hold the arm and verify manually; the window stays "
            "open");
}

// No real lock job answers without a park record, so the worker seam stands
// in for that one reply; every other job goes to the real worker.
class ParklessLockWorker final : public ArmWorker {
 public:
  explicit ParklessLockWorker(std::shared_ptr<ArmWorker> inner) : inner_(std::move(inner)) {}
  // Every LockTorque job gets a report that lists six written servos and the requested target, but
  // carries no park record. The release and every other job reach the real worker.
  ArmResult submit(ArmJob job) override {
    if (const auto* lock = std::get_if<arm_job::LockTorque>(&job)) {
      return arm_reply::Torque{
          TorqueReport{.operation = TorqueOperation::Lock, .written = {1, 2, 3, 4, 5, 6}, .target = lock->params.target}};
    }
    return inner_->submit(std::move(job));
  }
  bool is_running() const override { return inner_->is_running(); }
  std::shared_ptr<PortRelease> port_release() const override { return inner_->port_release(); }

 private:
  std::shared_ptr<ArmWorker> inner_;
};

TEST_F(ManualWindowFaults, ALockWithoutAParkRecordKeepsTheTorqueAndSaysSo) {
  // The hook starts the real worker and wraps it, so the port and its release behave as usual. A
  // start failure is passed on unchanged.
  auto station = open({}, nullptr, [](StationServices& services) {
    services.start_worker = [](SerialTransport transport,
                               std::shared_ptr<const StationClock> worker_clock)
        -> std::expected<std::shared_ptr<ArmWorker>, ArmError> {
      auto started = start_arm_worker(std::move(transport), std::move(worker_clock));
      if (!started) return std::unexpected(std::move(started.error()));
      return std::make_shared<ParklessLockWorker>(std::move(*started));
    };
  });
  ASSERT_TRUE(station);
  ASSERT_TRUE(station->command(command::release_torque, base::json::Value::object()));
  auto locked = station->command(command::lock_torque, base::json::Value::object());
  ASSERT_FALSE(locked);
  // The lock reply has neither a move report nor an error, so the station reports
  // station_internal.
  EXPECT_EQ(locked.error().code(), "station_internal");
  EXPECT_NE(locked.error().message().find("the lock job has neither a move report nor an error"), std::string::npos)
      << locked.error().message();
  EXPECT_EQ(state_code(*station), 5);
  // The report lists the torque as written, so the window counts as closed even though the lock
  // failed.
  EXPECT_FALSE(station->manual_window().released);
  const auto log = shared_log(*station);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "the torque is locked, but there is no park record: " + locked.error().message());
  EXPECT_TRUE(log.back().starts_with("  the torque stays locked (parking with released torque")) << log.back();
}

TEST_F(ManualWindowTest, TheHardGateOnAFrozenCacheWritesNoServo) {
  ConfigText text;
  // Requiring park confirmation with a 20-count tolerance on every joint makes the park check a
  // hard gate. The refusal happens before any 03 torque frame goes out.
  text.robot["park_confirm_required"] = "true";
  text.robot["park_counts_tolerance"] = "[20, 20, 20, 20, 20, 20]";
  auto station = open(text);
  ASSERT_TRUE(station);
  auto refused = station->command(command::release_torque, base::json::Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "arm_not_at_park");
  EXPECT_EQ(frames(*sim).find("03"), std::string::npos) << frames(*sim);
  EXPECT_FALSE(station->manual_window().released);
}

}  // namespace
}  // namespace station
