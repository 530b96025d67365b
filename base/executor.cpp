#include "base/executor.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <system_error>

#include "base/thread.h"

namespace base {

ThreadPool::ThreadPool(std::string name, std::size_t min_threads, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max<std::size_t>(max_threads, 1)) {
  std::lock_guard lock(mutex_);
  // A thread that cannot be started now is started by a later post.
  for (std::size_t i = 0; i < std::min(min_threads, max_threads_); ++i) {
    if (!start_thread_locked()) break;
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Threads are only added under the lock, and no job can be posted once
  // stopping_ is set, so the vector is stable here.
  for (auto& thread : threads_) thread.join();
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool ThreadPool::start_thread_locked() {
  const std::size_t index = threads_.size();
  try {
    threads_.emplace_back([this, index] {
      set_current_thread_name(fmt::format("{}-{}", name_, index));
      run();
    });
  } catch (const std::system_error&) {
    return false;  // out of threads or memory: the caller decides
  }
  return true;
}

bool ThreadPool::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // The thread is started before the job is queued, so a job is either
    // taken (a thread runs it, now or when one frees up) or refused unrun;
    // it is never reported as failed and then run anyway.
    if (idle_ <= jobs_.size() && threads_.size() < max_threads_ && !start_thread_locked() && threads_.empty()) {
      return false;
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

bool ThreadPool::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void ThreadPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping and drained
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();  // jobs posted by Executor catch their own exceptions
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[executor] a job of %s ended by an exception: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[executor] a job of %s ended by an unknown exception\n", name_.c_str());
    }
    lock.lock();
  }
}

std::string refusal_text(const ThreadPool& pool, std::string_view owner) {
  if (pool.stopping()) return fmt::format("{} is shutting down", owner);
  return fmt::format("{} cannot start a thread for the task", owner);
}

Executor::Executor(Options options)
    : blocking_("lq-blocking", 0, options.blocking_threads),
      tasks_("lq-task",
             options.task_threads ? options.task_threads : std::max(2u, std::thread::hardware_concurrency()),
             options.task_threads ? options.task_threads : std::max(2u, std::thread::hardware_concurrency())) {}

}  // namespace base
