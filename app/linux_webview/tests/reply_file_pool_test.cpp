/*
 * Exercises the pool that puts reply bytes into files the page reads by descriptor. Each shared
 * file is marked with handed_over() and then read(). These cases expect a file to be reused once
 * it is dropped, either never handed over or handed over and read, and the pool keeps a bounded
 * number of free files. Reuse is told apart from a new file by inode, and contents are checked by
 * reading back with pread.
 */
#include "app/linux_webview/reply_file_pool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace webview {
namespace {

// Bytes vary by seed and position, wrapping modulo 256 (seed 1 gives 1, 8, 15, ...), so a reused
// file that kept old bytes or was written short is caught.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// Reads only size() bytes from offset 0, so a file left larger by an earlier reply still compares
// equal.
std::vector<std::uint8_t> read_back(const SharedBytes& shared) {
  std::vector<std::uint8_t> out(shared.size());
  EXPECT_EQ(pread(shared.fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

ino_t inode(const SharedBytes& shared) {
  struct stat status {};
  EXPECT_EQ(fstat(shared.fd(), &status), 0);
  return status.st_ino;
}

// What becomes of the first reply's file when the second reply is written.
enum class First { never_handed_over, read, still_being_read };

TEST(ReplyFilePool, AFileIsWrittenAgainOnlyOnceThePageHasReadIt) {
  struct Case {
    const char* name;
    First first;
    std::size_t first_size;
    std::size_t second_size;
    bool same_file;
  };
  const Case cases[] = {
      {"read, same size", First::read, 1 << 20, 1 << 20, true},
      {"read, then a larger reply grows it", First::read, 1000, 1 << 20, true},
      {"read, then a smaller reply uses its start", First::read, 1 << 20, 3, true},
      {"never handed over (the page went)", First::never_handed_over, 5000, 5000, true},
      {"still being read: a new file", First::still_being_read, 1 << 20, 1 << 20, false},
  };
  for (const Case& c : cases) {
    auto pool = ReplyFilePool::create();
    const auto first_bytes = pattern(c.first_size, 1);
    auto first = pool->share(first_bytes);
    ASSERT_NE(first, nullptr) << c.name;
    const ino_t first_inode = inode(*first);
    // never_handed_over skips both calls, and still_being_read calls handed_over() but not read().
    if (c.first != First::never_handed_over) first->handed_over();
    if (c.first == First::read) first->read();
    // The reply still being read is kept alive by its reader.
    auto reader = c.first == First::still_being_read ? first : nullptr;
    // Dropping the test's own reference is what lets a finished file return to the pool; for a
    // file still being read, the reader's copy keeps it out.
    first.reset();

    const auto second_bytes = pattern(c.second_size, 2);
    auto second = pool->share(second_bytes);
    ASSERT_NE(second, nullptr) << c.name;
    // A reused file keeps the first inode. After a smaller second reply, the file can stay larger
    // than the reply, which is why the size check below is at least rather than equal.
    EXPECT_EQ(inode(*second) == first_inode, c.same_file) << c.name;
    EXPECT_EQ(read_back(*second), second_bytes) << c.name;
    struct stat status {};
    ASSERT_EQ(fstat(second->fd(), &status), 0);
    EXPECT_GE(static_cast<std::size_t>(status.st_size), c.second_size) << c.name;
    if (reader) {
      EXPECT_EQ(read_back(*reader), first_bytes) << c.name << ": the earlier reply was changed";
    }
  }
}

TEST(ReplyFilePool, ThePageCanNeitherWriteNorShortenAFile) {
  auto pool = ReplyFilePool::create();
  const auto bytes = pattern(8192, 3);
  auto shared = pool->share(bytes);
  ASSERT_NE(shared, nullptr);
  // Both a one-byte write and a truncate must fail on the descriptor handed out, and the bytes
  // must read back unchanged.
  EXPECT_NE(pwrite(shared->fd(), bytes.data(), 1, 0), 1);
  EXPECT_NE(ftruncate(shared->fd(), 0), 0);
  EXPECT_EQ(read_back(*shared), bytes);
}

TEST(ReplyFilePool, KeepsAtMostItsShareOfFreeFiles) {
  struct Case {
    const char* name;
    std::size_t replies;
    std::size_t size;
    std::size_t kept;
  };
  // With keep 3 and largest_kept 1 MiB, five dropped replies leave three free files, and 2 MiB
  // replies leave none because each exceeds the size limit.
  const Case cases[] = {
      {"fewer than kept", 2, 100, 2},
      {"more than kept", 5, 100, 3},
      {"larger than a kept file may be", 2, 2 << 20, 0},
  };
  for (const Case& c : cases) {
    auto pool = ReplyFilePool::create(/*keep=*/3, /*largest_kept=*/1 << 20);
    std::vector<std::shared_ptr<const SharedBytes>> held;
    // Every reply is held until clear(), so each one takes its own file instead of reusing one.
    for (std::size_t i = 0; i < c.replies; ++i) held.push_back(pool->share(pattern(c.size, 4)));
    held.clear();
    EXPECT_EQ(pool->free_files(), c.kept) << c.name;
  }
}

TEST(ReplyFilePool, RepliesFromManyThreadsEachKeepTheirOwnBytes) {
  auto pool = ReplyFilePool::create(/*keep=*/2);
  std::vector<std::thread> threads;
  for (std::uint8_t t = 0; t < 4; ++t) {
    // Sizes differ by thread and iteration (10000 + t*1000 + i), so a file given to two threads at
    // once would read back the wrong length or bytes.
    threads.emplace_back([pool, t] {
      for (int i = 0; i < 50; ++i) {
        const auto bytes = pattern(10000 + t * 1000 + i, t);
        auto shared = pool->share(bytes);
        ASSERT_NE(shared, nullptr);
        shared->handed_over();
        ASSERT_EQ(read_back(*shared), bytes);
        shared->read();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // However many files the threads released, the pool keeps no more than its keep of 2.
  EXPECT_LE(pool->free_files(), 2u);
}

}  // namespace
}  // namespace webview
