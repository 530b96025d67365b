/*
 * Tests for named threads. A name is cut to 15 bytes, never inside a UTF-8 character. The kernel
 * holds the cut name, while the failure reporter gets the full name. Dropping the returned jthread
 * requests a stop and then joins.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>

namespace base {
namespace {

TEST(NamedThread, NamesAreCutToFifteenBytesPredictably) {
  EXPECT_EQ(os_thread_name("sdk-apartment"), "sdk-apartment");
  // The 19-byte name keeps its first 15 bytes.
  EXPECT_EQ(os_thread_name("kvz-strict-frameset"), "kvz-strict-fram");
  EXPECT_EQ(os_thread_name("station-autorun"), "station-autorun");  // exactly 15
  // 14 ASCII bytes plus the 3-byte 日 make 17 bytes. A cut at 15 would split 日, so it steps back to
  // 14.
  EXPECT_EQ(os_thread_name("abcdefghijklmn日"), "abcdefghijklmn");
}

TEST(NamedThread, TheKernelSeesTheNameAndFailuresAreReported) {
  std::string seen_name;
  std::mutex mutex;
  std::vector<std::string> reports;
  {
    auto thread = spawn_named(
        "kvz-mcap-writer-long",
        [&](std::stop_token) {
          char buffer[32] = {};
          pthread_getname_np(pthread_self(), buffer, sizeof buffer);
          seen_name = buffer;
          throw std::runtime_error("disk full");
        },
        [&](const std::string& name, const std::string& what) {
          std::lock_guard lock(mutex);
          reports.push_back(name + ": " + what);
        });
    ASSERT_TRUE(thread.has_value());
  }  // joined here
  // The kernel holds the 15-byte cut, but the report below uses the full name.
  EXPECT_EQ(seen_name, "kvz-mcap-writer");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "kvz-mcap-writer-long: disk full");
}

TEST(NamedThread, StopIsRequestedWhenTheOwnerDropsIt) {
  bool saw_stop = false;
  {
    // The jthread destructor requests a stop and then joins, so the loop ends and saw_stop is
    // written before it is read at the end of the test.
    auto thread = spawn_named("waiter", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      saw_stop = true;
    });
    ASSERT_TRUE(thread.has_value());
  }
  EXPECT_TRUE(saw_stop);
}

}  // namespace
}  // namespace base
