// The worker thread: replies, the texts of an unavailable worker, the port
// released after the handle goes, and concurrent submitters.

#include <fcntl.h>

#include <thread>

#include "app/station/arm/arm_worker.h"
#include "app/station/arm/tests/arm_fixture.h"
#include "app/station/transport/tests/flaky_syscalls.h"

namespace station {
namespace {

using namespace std::chrono_literals;
using testing::move_params;

// Workers here run on the fixture's port, so the paced clock tracks what the worker writes.
class ArmWorkerTest : public testing::ArmOnSim {
 protected:
  std::shared_ptr<ThreadArmWorker> start(SerialSyscalls& syscalls = real_serial_syscalls()) {
    // The worker takes ownership of the transport and shares the fixture's clock, whose sleeps
    // advance manual time.
    auto worker = start_arm_worker(open_port(syscalls), clock);
    EXPECT_TRUE(worker) << worker.error().text();
    return *worker;
  }
};

// After close, a submit fails with arm_worker_unavailable, and its text names the job kind it
// could not run.
TEST_F(ArmWorkerTest, RunsJobsAndAnswersUnavailableOnceClosed) {
  auto worker = start();
  EXPECT_TRUE(worker->is_running());
  sim->set_positions({1, 2, 3, 4, 5, 6});
  auto read = worker->submit(arm_job::ReadPositions{});
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(std::get<arm_reply::Positions>(*read).counts, (JointCounts{1, 2, 3, 4, 5, 6}));
  worker->close();
  EXPECT_FALSE(worker->is_running());
  auto after = worker->submit(arm_job::JointMove{"cell", move_params(MoveMode::exact)});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), "arm_worker_unavailable");
  EXPECT_EQ(after.error().text(),
            "the arm worker thread is unavailable, cannot joint move: the worker thread is already closed");
}

// throw_at_write_call = 0 makes the first write throw inside the worker thread. The waiting
// submitter gets "did not reply", and later jobs get "already exited" rather than "already
// closed".
TEST_F(ArmWorkerTest, AWorkerThatDiedAnswersEveryLaterJob) {
  testing::FlakySyscalls crashing;
  crashing.throw_at_write_call = 0;
  auto worker = start(crashing);
  auto crashed = worker->submit(arm_job::ReadPositions{});
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().text(), "the arm worker thread is unavailable, cannot read current coordinates: the "
                                    "worker thread did not reply (it may have crashed)");
  // The thread may still be unwinding when the reply fails, so this polls for up to one second.
  for (int i = 0; i < 100 && worker->is_running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(worker->is_running());
  auto later = worker->submit(arm_job::JointMove{"cell", move_params(MoveMode::sync)});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(),
            "the arm worker thread is unavailable, cannot joint move: the worker thread has already exited");
}

TEST_F(ArmWorkerTest, DroppingTheHandleReleasesThePortAfterTheRunningJob) {
  auto worker = start();
  // The submitter's copy of the handle goes when its thread ends, and the reset drops the last one
  // here.
  std::thread submitter([w = worker] { (void)w->submit(arm_job::ReadPositions{}); });
  submitter.join();
  worker.reset();
  // The detached thread closes the port once its channel is gone; a new
  // station can then take the port.
  std::expected<SerialTransport, TransportError> reopened = std::unexpected(TransportError{TransportError::Closed{}});
  for (int i = 0; i < 200 && !reopened; ++i) {
    reopened = SerialTransport::open(sim->port_path());
    if (!reopened) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reopened) << reopened.error().text();
}

// Six threads submit eight jobs each, alternating reads and sync moves by parity. Each move checks
// that its own reply carries the count that thread sent.
TEST_F(ArmWorkerTest, ConcurrentSubmittersEachGetTheirOwnReply) {
  auto worker = start();
  sim->update_knobs([](sim_arm::Knobs& k) { k.cache_follows_servos = true; });
  constexpr int kThreads = 6;
  constexpr int kJobsEach = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kJobsEach; ++j) {
        if ((t + j) % 2 == 0) {
          auto reply = worker->submit(arm_job::ReadPositions{});
          if (reply && std::holds_alternative<arm_reply::Positions>(*reply)) ++ok;
        } else {
          const std::int16_t count = static_cast<std::int16_t>(1000 + 10 * t + j);
          auto reply = worker->submit(arm_job::JointMove{
              "stress", move_params(MoveMode::sync, {count, count, count, count, count, 1195})});
          if (reply && std::get<arm_reply::Walk>(*reply).report.sent[0] == count) ++ok;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), kThreads * kJobsEach);
  // Half the 48 jobs are reads (one 0x0B frame each) and half sync moves (0x0B plus 0x45): 24 + 48
  // = 72 frames.
  EXPECT_TRUE(sim->wait_for_requests(static_cast<std::size_t>(kThreads * kJobsEach / 2 * 3), 2s));
  // Interleaved bytes from two jobs would break a frame's checksum.
  for (const auto& request : sim->requests()) EXPECT_TRUE(request.checksum_ok) << "frames never interleave";
}

}  // namespace
}  // namespace station
