#pragma once
// A first-in first-out queue of closures for one thread (the GTK main
// thread). Producers on any thread push; the owner drains. `wake` is called
// when the queue turns non-empty so the owner can schedule one drain; the
// GTK layer wires it to an idle source of the default main context.

#include <deque>
#include <functional>
#include <mutex>

namespace webview {

class MainQueue {
 public:
  using Job = std::move_only_function<void()>;
  explicit MainQueue(std::function<void()> wake);

  void push(Job job);
  // Runs every job queued before the call and those pushed while running,
  // in push order. Returns how many ran.
  std::size_t drain();

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool wake_pending_ = false;  // guarded by mutex_
};

}  // namespace webview
