#pragma once
// The async runtime: a fixed task pool for short work and a blocking pool
// that grows on demand for work that waits (USB, disk, ssh, OpenCV). A task
// that throws is reported to its waiter as a TaskFailure; it never ends the
// process. The executor joins every thread it started when it is destroyed,
// after running what was already queued.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace base {

struct TaskFailure {
  std::string message;  // the exception's text
};

template <class T>
using TaskFuture = std::future<std::expected<T, TaskFailure>>;

class ThreadPool {
 public:
  // min_threads start at once; more are started (up to max_threads) when a
  // job arrives and no thread is idle. A job that throws is reported on
  // standard error and the thread goes on: jobs answer their own waiters, so
  // a throw should never reach the pool, and must never end the process.
  ThreadPool(std::string name, std::size_t min_threads, std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False when the job is refused: the pool is shutting down, or it has no
  // thread and cannot start one. A refused job is dropped unrun; a taken one
  // runs exactly once. Never throws.
  bool post(std::move_only_function<void()> job);
  std::size_t thread_count() const;
  bool stopping() const;

 private:
  // False when the system refuses a new thread.
  bool start_thread_locked();
  void run();

  const std::string name_;
  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Why `pool` refused a job, as the failure of the job's waiter reads:
// "{owner} is shutting down", or "{owner} cannot start a thread for the task"
// when the pool has no thread and the system gives it none.
std::string refusal_text(const ThreadPool& pool, std::string_view owner = "the executor");

class Executor {
 public:
  struct Options {
    std::size_t task_threads = 0;       // 0: the number of cores (at least 2)
    std::size_t blocking_threads = 64;  // upper bound of the blocking pool
  };

  explicit Executor(Options options);
  Executor() : Executor(Options{}) {}

  template <class F>
  auto spawn(F&& f) {
    return submit(tasks_, std::forward<F>(f));
  }
  template <class F>
  auto spawn_blocking(F&& f) {
    return submit(blocking_, std::forward<F>(f));
  }

  ThreadPool& task_pool() { return tasks_; }
  ThreadPool& blocking_pool() { return blocking_; }

 private:
  template <class F>
  static auto submit(ThreadPool& pool, F&& f) -> TaskFuture<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto promise = std::make_shared<std::promise<std::expected<R, TaskFailure>>>();
    auto future = promise->get_future();
    const bool accepted = pool.post([promise, f = std::forward<F>(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise->set_value({});
        } else {
          promise->set_value(f());
        }
      } catch (const std::exception& e) {
        promise->set_value(std::unexpected(TaskFailure{e.what()}));
      } catch (...) {
        promise->set_value(std::unexpected(TaskFailure{"unknown exception"}));
      }
    });
    if (!accepted) promise->set_value(std::unexpected(TaskFailure{refusal_text(pool)}));
    return future;
  }

  // Destroyed in reverse order: the task pool drains first, while the
  // blocking pool its tasks may still post to and wait on is alive.
  ThreadPool blocking_;
  ThreadPool tasks_;
};

}  // namespace base
