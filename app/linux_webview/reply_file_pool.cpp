/*
 * Keeps memory files for byte replies. share picks a free file or makes one, writes the bytes at
 * offset 0 and wraps the file in a SharedBytes that points back to the pool weakly. When that
 * SharedBytes is destroyed, it returns the file through give_back unless the file was handed over
 * and its read was never confirmed. Free files sit in one vector under a mutex, capped in count
 * and size.
 */
#include "app/linux_webview/reply_file_pool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <string>

namespace webview {
namespace {

// A new memory file and a read-only descriptor of the same file.
std::optional<ReplyFile> new_file() {
  base::UniqueFd writer(memfd_create("lq-reply", MFD_CLOEXEC));
  if (!writer) return std::nullopt;
  const std::string path = "/proc/self/fd/" + std::to_string(writer.get());
  // Opening the /proc path gives a second, read-only open of the same memory file, not a copy of
  // the writable descriptor.
  base::UniqueFd reader(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader) return std::nullopt;
  return ReplyFile{std::move(writer), std::move(reader), 0};
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

SharedBytes::SharedBytes(std::shared_ptr<ReplyFilePool> pool, ReplyFile file, std::size_t size)
    : pool_(pool), file_(std::move(file)), size_(size) {}

SharedBytes::~SharedBytes() {
  // The page may still be reading this file, so it goes out with this object instead of back to
  // the pool; if the pool is already gone, the file goes out with it too.
  if (handed_over_ && !read_) return;  // the page may still read it: closed, never written again
  if (auto pool = pool_.lock()) pool->give_back(std::move(file_));
}

std::shared_ptr<ReplyFilePool> ReplyFilePool::create(std::size_t keep, std::size_t largest_kept) {
  return std::shared_ptr<ReplyFilePool>(new ReplyFilePool(keep, largest_kept));
}

std::shared_ptr<const SharedBytes> ReplyFilePool::share(std::span<const std::uint8_t> bytes) {
  std::optional<ReplyFile> file;
  {
    // The smallest free file that holds the bytes, else the largest one,
    // grown: a file is written over in place, its pages already there.
    std::lock_guard lock(mutex_);
    auto fits = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      // Example: with free capacities of 1 MB, 4 MB and 8 MB, a 3 MB reply takes the 4 MB file; a
      // 10 MB reply fits none, so the 8 MB file is taken and grown.
      if (it->capacity >= bytes.size() && (fits == free_.end() || it->capacity < fits->capacity)) fits = it;
    }
    if (fits == free_.end()) fits = std::ranges::max_element(free_, {}, &ReplyFile::capacity);
    if (fits != free_.end()) {
      file = std::move(*fits);
      free_.erase(fits);
    }
  }
  if (!file) file = new_file();
  if (!file) return nullptr;
  if (file->capacity < bytes.size()) {
    // Files only grow and never shrink, so a file keeps the pages of its largest reply; the
    // reply's length travels as size, not as the file's length.
    if (ftruncate(file->writer.get(), static_cast<off_t>(bytes.size())) != 0) return nullptr;
    file->capacity = bytes.size();
  }
  if (!write_all(file->writer.get(), bytes)) return nullptr;
  return std::make_shared<const SharedBytes>(shared_from_this(), std::move(*file), bytes.size());
}

void ReplyFilePool::give_back(ReplyFile file) {
  // Files over largest_kept_, or beyond keep_ free ones, are not pooled and go out with `file`.
  if (!file.writer || !file.reader || file.capacity > largest_kept_) return;
  std::lock_guard lock(mutex_);
  if (free_.size() >= keep_) return;
  free_.push_back(std::move(file));
}

std::size_t ReplyFilePool::free_files() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

const std::shared_ptr<ReplyFilePool>& reply_file_pool() {
  static const std::shared_ptr<ReplyFilePool> pool = ReplyFilePool::create();
  return pool;
}

}  // namespace webview
