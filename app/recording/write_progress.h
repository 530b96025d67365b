#pragma once
// How far a recording's file has got, read from another thread. The release
// at window close tells slow media from a hung writer by it: bytes still
// reach the file, or a flush to the storage device is under way. A flush
// says nothing until it returns, and on a USB stick or a network share the
// one at the end of a recording takes as long as the whole file takes to
// land, so being inside one is all a watcher can see of its progress.

#include <atomic>
#include <cstdint>

namespace recording {

struct WriteProgress {
  // Grows by the bytes of every write that returned and by one for every
  // flush that returned; never shrinks.
  std::atomic<std::uint64_t> moved{0};
  std::atomic<std::uint32_t> flushes_under_way{0};
};

// Counts one flush under way for its lifetime; null watches nothing.
class FlushUnderWay {
 public:
  explicit FlushUnderWay(WriteProgress* progress) : progress_(progress) {
    if (progress_) progress_->flushes_under_way.fetch_add(1, std::memory_order_relaxed);
  }
  ~FlushUnderWay() {
    if (!progress_) return;
    progress_->moved.fetch_add(1, std::memory_order_relaxed);
    progress_->flushes_under_way.fetch_sub(1, std::memory_order_relaxed);
  }
  FlushUnderWay(const FlushUnderWay&) = delete;
  FlushUnderWay& operator=(const FlushUnderWay&) = delete;

 private:
  WriteProgress* progress_;
};

}  // namespace recording
