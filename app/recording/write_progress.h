#pragma once
// How far a recording's file has got, read from another thread. The release
// at window close tells slow media from a hung writer by it: bytes still
// reach the file, or a write or a flush to the storage device is under way.
// Neither says anything until it returns, and on a USB stick or a network
// share a write can take longer than the release's patience once the page
// cache is full, and the flush at the end of a recording as long as the whole
// file takes to land, so being inside one is all a watcher can see of its
// progress.

#include <atomic>
#include <cstdint>

namespace recording {

struct WriteProgress {
  // Grows by the bytes of every write that returned and by one for every
  // flush that returned; never shrinks.
  std::atomic<std::uint64_t> moved{0};
  std::atomic<std::uint32_t> flushes_under_way{0};
  std::atomic<std::uint32_t> writes_under_way{0};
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

// Counts one write under way for its lifetime; the writer adds the bytes it
// returned to `moved` before this ends, so a watcher that sees no write
// under way sees every byte written. Null watches nothing.
class WriteUnderWay {
 public:
  explicit WriteUnderWay(WriteProgress* progress) : progress_(progress) {
    if (progress_) progress_->writes_under_way.fetch_add(1, std::memory_order_relaxed);
  }
  ~WriteUnderWay() {
    if (progress_) progress_->writes_under_way.fetch_sub(1, std::memory_order_release);
  }
  WriteUnderWay(const WriteUnderWay&) = delete;
  WriteUnderWay& operator=(const WriteUnderWay&) = delete;

 private:
  WriteProgress* progress_;
};

}  // namespace recording
