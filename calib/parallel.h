#pragma once
// Runs independent jobs 0..count-1 on a few threads; the calling thread
// takes part and every thread is joined before returning. Jobs must not
// throw (they return their errors as values).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace calib {

// 0 means one thread per core.
inline unsigned resolve_thread_count(unsigned threads) {
  if (threads != 0) return threads;
  return std::max(1u, std::thread::hardware_concurrency());
}

template <class Job>
void run_parallel(std::size_t count, unsigned threads, const Job& job) {
  const std::size_t workers = std::min<std::size_t>(resolve_thread_count(threads), count);
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i = next++; i < count; i = next++) job(i);
  };
  if (workers <= 1) {
    drain();
    return;
  }
  std::vector<std::jthread> helpers;
  helpers.reserve(workers - 1);
  for (std::size_t t = 1; t < workers; ++t) {
    // A thread that cannot start only costs speed: the others drain its share.
    try {
      helpers.emplace_back(drain);
    } catch (...) {
      break;
    }
  }
  drain();
}

}  // namespace calib
