// The walk thread for edited pose cells: a walk that runs, walks given up to
// another owner, the waiting walk moving up, and a clean stop.

#include <atomic>
#include <thread>

#include "app/station/arm/arm_worker.h"
#include "app/station/arm/tests/arm_fixture.h"
#include "app/station/arm/walk_thread.h"

namespace station {
namespace {

using namespace std::chrono_literals;
using testing::move_params;

// Must match, byte for byte, the tail that walk_thread_main formats into each give-up line.
constexpr const char* kGiveUpTail =
    "\n  the owner changed during the wait (e.g. calibration started / teaching started / the manual window opened): "
    "it must not start with expired authorization, so this target was dropped; start it again if needed.";

// Each test owns a real worker on the simulated arm and at most one walk thread, stopped in
// TearDown.
class WalkThreadTest : public testing::ArmOnSim {
 protected:
  void SetUp() override {
    ArmOnSim::SetUp();
    auto started = start_arm_worker(open_port(), clock);
    ASSERT_TRUE(started) << started.error().text();
    worker = *started;
  }
  void TearDown() override {
    // The walk thread blocks on the shared condition until stop_requested is set, so the join
    // below would hang without this request.
    shared->request_stop();
    if (walker.joinable()) walker.join();
    ArmOnSim::TearDown();
  }
  void start_walker(MoveMode mode = MoveMode::sync) {
    auto thread = start_walk_thread(shared, worker, move_params(mode));
    ASSERT_TRUE(thread);
    walker = std::move(*thread);
  }
  // Fills both slots and the handoff flag under one lock, then notifies after releasing it so the
  // walk thread wakes to a complete queue.
  void queue(QueuedWalk current, std::optional<QueuedWalk> waiting = std::nullopt) {
    {
      std::lock_guard lock(shared->mutex);
      shared->fields.walk_in_flight = std::move(current);
      shared->fields.walk_waiting = std::move(waiting);
      shared->fields.walk_handoff = true;
    }
    shared->changed.notify_all();
  }
  // Waits until the walk slots are empty again.
  bool wait_idle() {
    // Returns false after 5 s. A waiting walk moves into the in-flight slot before the notify, so
    // this returns only when both queued walks are done.
    std::unique_lock lock(shared->mutex);
    return shared->changed.wait_for(lock, 5s, [&] { return !shared->fields.walk_in_flight; });
  }
  std::vector<std::string> log() {
    std::lock_guard lock(shared->mutex);
    // Copies the lines under the lock, because the walk thread pushes to the log while holding it.
    return {shared->fields.log.lines().begin(), shared->fields.log.lines().end()};
  }

  std::shared_ptr<StationShared> shared = std::make_shared<StationShared>();
  std::shared_ptr<ThreadArmWorker> worker;
  std::jthread walker;
};

// The thread was started with sync parameters. The exact mode in the log proves that parameters
// published later are picked up per walk.
TEST_F(WalkThreadTest, EachWalkUsesTheParametersPublishedSinceTheStart) {
  start_walker(MoveMode::sync);
  {
    std::lock_guard lock(shared->mutex);
    shared->fields.walk_params = move_params(MoveMode::exact);
  }
  queue({"grid/center", {2048, 2048, 2048, 2048, 2048, 1200}});
  ASSERT_TRUE(wait_idle());
  const auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "edit means sync: joint walk started: grid/center (exact mode)");
}

// The second cell moves up only after the first walk's reply. Its estimate uses the cached 2048
// because moves here do not refresh the cache.
TEST_F(WalkThreadTest, WalksTheCurrentCellThenTheOneWaitingBehindIt) {
  start_walker();
  queue({"grid/center", {2048, 2048, 2048, 2048, 2048, 1200}}, QueuedWalk{"grid/left", {1500, 2048, 2048, 2048, 2048, 1195}});
  ASSERT_TRUE(wait_idle());
  const std::vector<std::string> expected{
      "edit means sync: joint walk started: grid/center (sync mode)",
      // The claw has 848 counts to go at speed 300: 848 * 3000 / 600 ms.
      "  estimated movement 4240 ms (settle follows)",
      "  sync quantization unreachable (1-based axis numbers [6]): the gripper can only land on discrete points, so "
      "the actual position differs from the sent value by a few counts",
      "edit means sync: joint walk sent: grid/center (open loop, no position confirmation)",
      "edit means sync: joint walk started: grid/left (sync mode)",
      // The cache still says 2048 (moves do not refresh it): 853 counts.
      "  estimated movement 4265 ms (settle follows)",
      "edit means sync: joint walk sent: grid/left (open loop, no position confirmation)",
  };
  EXPECT_EQ(log(), expected);
  std::lock_guard lock(shared->mutex);
  EXPECT_FALSE(shared->fields.walk_handoff);
  // The note keeps only the latest line written.
  EXPECT_EQ(shared->fields.walk_note, expected.back());
}

// The real worker behind a seam that fails the jobs it is told to and notes
// what the walk line said when each job arrived.
class WatchedWorker final : public ArmWorker {
 public:
  // The worker that receives the jobs and the shared state whose walk note is sampled at each
  // submit.
  WatchedWorker(std::shared_ptr<ArmWorker> inner, std::shared_ptr<StationShared> shared)
      : inner_(std::move(inner)), shared_(std::move(shared)) {}
  // The walk thread writes its "started" note before submitting, so each entry here is that walk's
  // started line.
  ArmResult submit(ArmJob job) override {
    {
      std::lock_guard lock(shared_->mutex);
      notes_at_submit.push_back(shared_->fields.walk_note.value_or("(none)"));
    }
    // exchange clears the flag, so only the next job fails and later ones reach the real worker.
    if (fail_next.exchange(false)) {
      return std::unexpected(ArmError::io(TransportError{TransportError::Timeout{"write", std::chrono::milliseconds(100)}}));
    }
    return inner_->submit(std::move(job));
  }
  bool is_running() const override { return inner_->is_running(); }

  std::atomic<bool> fail_next{false};
  std::vector<std::string> notes_at_submit;  // read once the walks are done

 private:
  std::shared_ptr<ArmWorker> inner_;
  std::shared_ptr<StationShared> shared_;
};

// The first walk fails through the seam and the second succeeds. Neither submit sees the note left
// by the earlier walk, because each walk rewrites the note before it submits.
TEST_F(WalkThreadTest, TheWalkLineTellsTheLatestWalkFromItsStart) {
  auto watched = std::make_shared<WatchedWorker>(worker, shared);
  watched->fail_next = true;
  auto thread = start_walk_thread(shared, watched, move_params(MoveMode::sync));
  ASSERT_TRUE(thread);
  walker = std::move(*thread);
  queue({"near.center", {2048, 2048, 2048, 2048, 2048, 1200}});
  ASSERT_TRUE(wait_idle());
  {
    std::lock_guard lock(shared->mutex);
    ASSERT_TRUE(shared->fields.walk_note);
    EXPECT_TRUE(shared->fields.walk_note->starts_with("edit means sync: walk failed: near.center: "))
        << *shared->fields.walk_note;
  }
  queue({"near.up", {2048, 2048, 2048, 2048, 2048, 1196}});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(watched->notes_at_submit,
            (std::vector<std::string>{"edit means sync: joint walk started: near.center (sync mode)",
                                      "edit means sync: joint walk started: near.up (sync mode)"}));
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->fields.walk_note, "edit means sync: joint walk sent: near.up (open loop, no position confirmation)");
}

// Each case makes walk_blocker name a different owner. Both the current and the waiting walk are
// dropped with that owner's reason, and no frame is sent.
TEST_F(WalkThreadTest, GivesUpEveryQueuedWalkToAnotherOwner) {
  struct Case {
    const char* name;
    void (*own)(StationSharedFields&);
    const char* reason;
  };
  const Case cases[] = {
      {"teaching", [](StationSharedFields& f) { f.state_code = kStateTeaching; },
       "Teaching: the arm is owned by the teaching session (it resumes when teaching ends)"},
      {"manual window", [](StationSharedFields& f) { f.manual_deadline = std::chrono::steady_clock::now(); },
       "Manual teaching: torque is released and a hand is holding the arm; click Lock torque (back to the safe pose) "
       "or wait for the automatic retract"},
      {"a station joint walk", [](StationSharedFields& f) { f.joint_walk_active = true; },
       "The arm is in use by this window (handoff or walk in progress); it resumes shortly"},
      {"calibration", [](StationSharedFields& f) { f.calibration_owner = true; },
       "Calibrating: the arm is owned by the calibration run, so readings are paused (they resume when it finishes)"},
  };
  start_walker();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(shared->mutex);
      // Resetting the fields clears the previous case's owner and log before the next is set up.
      shared->fields = StationSharedFields{};
      c.own(shared->fields);
    }
    // Empty counts are fine here: a dropped walk never reaches axis_counts or the worker.
    queue({"a", {}}, QueuedWalk{"b", {}});
    ASSERT_TRUE(wait_idle());
    // wait_idle sees the slots empty as soon as they are taken; the lines
    // are written under the same lock, so they are there too.
    EXPECT_EQ(log(), (std::vector<std::string>{std::string("giving up the walk to a: ") + c.reason + kGiveUpTail,
                                               std::string("giving up the walk to b: ") + c.reason + kGiveUpTail}));
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->fields.walk_note, std::string("giving up the walk to b: ") + c.reason + kGiveUpTail);
    EXPECT_FALSE(shared->fields.walk_handoff);
  }
  EXPECT_TRUE(sim->requests().empty()) << "no walk reached the arm";
}

TEST_F(WalkThreadTest, AFailedWalkIsLoggedAndRemembered) {
  // The walk reaches a closed worker, so the walk thread logs the worker's unavailable text as the
  // failure.
  worker->close();
  start_walker(MoveMode::exact);
  queue({"grid/up", {2048, 2048, 2048, 2048, 2048, 1195}});
  ASSERT_TRUE(wait_idle());
  const std::string failed =
      "edit means sync: walk failed: grid/up: the arm worker thread is unavailable, cannot joint move: the worker "
      "thread is already closed";
  EXPECT_EQ(log(), (std::vector<std::string>{"edit means sync: joint walk started: grid/up (exact mode)", failed}));
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->fields.walk_note, failed);
}

// Walks and direct reads go through the same worker from two threads. Each walk is awaited before
// the next one is queued, so all ten are sent.
TEST_F(WalkThreadTest, StressOfWalksAndSubmitsTogether) {
  start_walker();
  std::thread submitter([&] {
    for (int i = 0; i < 20; ++i) (void)worker->submit(arm_job::ReadPositions{});
  });
  for (int i = 0; i < 10; ++i) {
    queue({"w", {static_cast<std::uint16_t>(1000 + i), 2048, 2048, 2048, 2048, 1195}});
    ASSERT_TRUE(wait_idle());
  }
  submitter.join();
  const auto lines = log();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("edit means sync: joint walk sent"); }),
            10);
}

}  // namespace
}  // namespace station
