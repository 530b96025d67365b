/*
 * Hands closures from any thread to the owner thread in push order. wake_pending_ makes wake fire
 * once per batch: the first push sets it and only a drain that finds the queue empty clears it.
 * Pushes in between add no extra wakes.
 */
#include "app/linux_webview/main_queue.h"

#include <utility>

namespace webview {

MainQueue::MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void MainQueue::push(Job job) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!wake_pending_) {
      wake_pending_ = true;
      wake = true;
    }
  }
  if (wake && wake_) wake_();
}

void MainQueue::run_or_push(Job job) {
  if (owner_.load() == std::this_thread::get_id()) {
    std::unique_lock lock(mutex_);
    // draining_ blocks the inline path during a drain, so a job run inline from inside a running
    // job cannot overtake jobs already taken into the batch.
    if (jobs_.empty() && !draining_) {
      lock.unlock();
      job();
      return;
    }
  }
  push(std::move(job));
}

std::size_t MainQueue::drain() {
  std::size_t ran = 0;
  for (;;) {
    std::deque<Job> batch;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        wake_pending_ = false;
        draining_ = false;
        return ran;
      }
      batch.swap(jobs_);
      draining_ = true;
    }
    for (auto& job : batch) {
      job();
      ++ran;
    }
  }
}

}  // namespace webview
