#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

namespace base {
namespace {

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

}  // namespace
}  // namespace base
