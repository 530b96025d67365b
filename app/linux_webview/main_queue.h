#pragma once
// A first-in first-out queue of closures for one thread (the GTK main
// thread). Producers on any thread push; the owner drains. `wake` is called
// when the queue turns non-empty so the owner can schedule one drain; the
// GTK layer wires it to an idle source of the default main context.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace webview {

class MainQueue {
 public:
  using Job = std::move_only_function<void()>;
  explicit MainQueue(std::function<void()> wake);

  void push(Job job);
  // Runs the job at once when called on the owner thread with nothing
  // queued and no drain under way (so no job can be overtaken); otherwise
  // pushes it. Saves a main-loop turn for answers given on the main thread.
  void run_or_push(Job job);
  // The thread that drains; until set, run_or_push always pushes.
  void set_owner(std::thread::id owner) { owner_ = owner; }
  // Runs every job queued before the call and those pushed while running,
  // in push order. Returns how many ran.
  std::size_t drain();

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool wake_pending_ = false;  // guarded by mutex_
  bool draining_ = false;      // guarded by mutex_
  std::atomic<std::thread::id> owner_{};
};

}  // namespace webview
