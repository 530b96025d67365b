#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>

#include "base/tests/no_new_threads.h"

namespace base {
namespace {

using testing_threads::NoNewThreads;

TEST(Executor, BlockingTasksRunAtTheSameTime) {
  constexpr int kTasks = 12;  // more than the task pool's threads
  Executor executor(Executor::Options{.task_threads = 2, .blocking_threads = 16});
  // Every task waits until all of them are running: this only finishes if
  // the blocking pool really runs them at once.
  std::latch all_running(kTasks);
  std::vector<TaskFuture<int>> futures;
  for (int i = 0; i < kTasks; ++i) {
    futures.push_back(executor.spawn_blocking([&all_running, i] {
      all_running.arrive_and_wait();
      return i * i;
    }));
  }
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(futures[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(futures[i].get().value(), i * i);
  }
  EXPECT_GE(executor.blocking_pool().thread_count(), static_cast<std::size_t>(kTasks));
}

TEST(Executor, AThrowingTaskIsAFailureValue) {
  Executor executor(Executor::Options{.task_threads = 2, .blocking_threads = 4});
  auto failing = executor.spawn([]() -> int { throw std::runtime_error("decoder broke"); });
  auto unknown = executor.spawn_blocking([] { throw 42; });
  auto fine = executor.spawn([] {});
  auto failed = failing.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "decoder broke");
  EXPECT_EQ(unknown.get().error().message, "unknown exception");
  EXPECT_TRUE(fine.get().has_value());
  // The pool survives and keeps working.
  EXPECT_EQ(executor.spawn([] { return 7; }).get().value(), 7);
}

// A job posted straight to a pool, without the executor's catch, that throws
// ends neither the process nor the thread that ran it.
TEST(ThreadPool, AJobThatThrowsLeavesThePoolRunning) {
  ThreadPool pool("lq-test", 1, 1);
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("job broke"); }));
  ASSERT_TRUE(pool.post([] { throw 42; }));
  std::latch after(1);
  ASSERT_TRUE(pool.post([&after] { after.count_down(); }));
  after.wait();
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(Executor, ATaskWaitingOnBlockingWorkAndShutdownDrainsQueuedWork) {
  std::atomic<int> done{0};
  {
    Executor executor(Executor::Options{.task_threads = 2, .blocking_threads = 2});
    for (int i = 0; i < 4; ++i) {
      (void)executor.spawn([&executor, &done] {
        auto inner = executor.spawn_blocking([&done] { done.fetch_add(1); });
        (void)inner.get();
        done.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(done.load(), 8);
}

// A pool that cannot start a thread reports exactly one outcome: taken (and
// run later by a thread it has) or refused (and never run), never a failure
// for a job that still runs.
TEST(ThreadPool, APoolThatCannotStartAThreadReportsOneOutcome) {
  {  // every thread busy: the job waits for one of them
    // Declared before the pool, so they outlive its threads: a job woken
    // by the release may still be reading the latch when the block ends.
    std::latch release(1);
    std::atomic<std::size_t> running{0};
    ThreadPool pool("lq-test", 1, 4);
    // Posting may start a thread of its own; keep posting until each
    // thread holds a job, so the next post must ask for a new one.
    while (running.load() < pool.thread_count()) {
      const std::size_t before = running.load();
      ASSERT_TRUE(pool.post([&] {
        ++running;
        release.wait();
      }));
      while (running.load() == before) std::this_thread::yield();
    }
    const std::size_t threads = pool.thread_count();
    std::atomic<int> runs{0};
    bool taken = false;
    {
      NoNewThreads no_threads;
      EXPECT_NO_THROW(taken = pool.post([&runs] { ++runs; }));
    }
    EXPECT_TRUE(taken);
    EXPECT_EQ(pool.thread_count(), threads);
    release.count_down();
    std::latch after(1);
    ASSERT_TRUE(pool.post([&after] { after.count_down(); }));
    after.wait();
    while (runs.load() == 0) std::this_thread::yield();  // hangs (test time-out) if the job was lost
    EXPECT_EQ(runs.load(), 1);
  }
  {  // no thread at all: refused, and the job never runs
    std::atomic<int> runs{0};
    ThreadPool pool("lq-test", 0, 4);
    bool taken = true;
    {
      NoNewThreads no_threads;
      EXPECT_NO_THROW(taken = pool.post([&runs] { ++runs; }));
    }
    EXPECT_FALSE(taken);
    std::latch after(1);
    ASSERT_TRUE(pool.post([&after] { after.count_down(); }));
    after.wait();
    EXPECT_EQ(runs.load(), 0);
  }
}

TEST(Executor, ATaskThatFindsNoThreadIsAFailureValue) {
  Executor executor(Executor::Options{.task_threads = 1, .blocking_threads = 4});
  std::atomic<int> runs{0};
  TaskFuture<void> future;
  {
    NoNewThreads no_threads;
    EXPECT_NO_THROW(future = executor.spawn_blocking([&runs] { ++runs; }));
  }
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto outcome = future.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "the executor cannot start a thread for the task");
  EXPECT_EQ(executor.spawn_blocking([] { return 3; }).get().value(), 3);
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace base
