#pragma once
// Memory files for byte replies, used again once the page has read them.
//
// A fresh memory file per reply costs the kernel a page allocation and
// clearing per 4 KiB as it is written, and the reader's close frees them all
// on the web process's main thread; a depth render is 4 MB, thirty times a
// second. A file the page has read is written over in place instead.
//
// The page gets a read-only descriptor of a file, so it can neither change
// a later reply nor shrink the file under this process. A file goes back to
// the pool when the page has said it read it, or when it was never handed
// over; one handed over and not confirmed (the reader is still at it, or its
// process went) is closed instead.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/unique_fd.h"

namespace webview {

class ReplyFilePool;

// One memory file of the pool: written here, read by the page.
struct ReplyFile {
  base::UniqueFd writer;  // read-write, never leaves this process
  base::UniqueFd reader;  // read-only, handed to the page
  std::size_t capacity = 0;
};

// The bytes of one reply in a pooled file. Its descriptor is the reader's;
// the file's first `size` bytes are the reply (the file may be longer).
class SharedBytes {
 public:
  SharedBytes(std::shared_ptr<ReplyFilePool> pool, ReplyFile file, std::size_t size);
  ~SharedBytes();
  SharedBytes(const SharedBytes&) = delete;
  SharedBytes& operator=(const SharedBytes&) = delete;

  int fd() const { return file_.reader.get(); }
  std::size_t size() const { return size_; }
  // The descriptor is on its way to the page: from now on the file is used
  // again only after read().
  void handed_over() const { handed_over_ = true; }
  // The page has copied the bytes out.
  void read() const { read_ = true; }

 private:
  std::weak_ptr<ReplyFilePool> pool_;
  ReplyFile file_;
  std::size_t size_;
  mutable std::atomic<bool> handed_over_{false};
  mutable std::atomic<bool> read_{false};
};

class ReplyFilePool : public std::enable_shared_from_this<ReplyFilePool> {
 public:
  // At most `keep` free files are kept, none larger than `largest_kept`.
  static std::shared_ptr<ReplyFilePool> create(std::size_t keep = 6, std::size_t largest_kept = 64u << 20);

  // A file holding `bytes`, or null when no memory file can be made or
  // written (the caller then sends the bytes another way). Thread-safe.
  std::shared_ptr<const SharedBytes> share(std::span<const std::uint8_t> bytes);

  // Free files now (for tests and diagnostics).
  std::size_t free_files() const;

 private:
  friend class SharedBytes;
  ReplyFilePool(std::size_t keep, std::size_t largest_kept) : keep_(keep), largest_kept_(largest_kept) {}
  void give_back(ReplyFile file);

  const std::size_t keep_;
  const std::size_t largest_kept_;
  mutable std::mutex mutex_;
  std::vector<ReplyFile> free_;  // guarded by mutex_
};

// The process's pool, used by every Responder.
const std::shared_ptr<ReplyFilePool>& reply_file_pool();

}  // namespace webview
