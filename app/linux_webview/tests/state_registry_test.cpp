/*
 * Checks StateRegistry, which holds at most one shared value per type. get returns null until
 * manage registers a value, and a second manage of the same type fails with an error and leaves
 * the first value in place.
 */
#include "app/linux_webview/state_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace webview {
namespace {

struct Counter {
  int value = 0;
};
struct Other {};

TEST(StateRegistry, KeepsOneValuePerTypeAndRefusesASecond) {
  StateRegistry registry;
  EXPECT_EQ(registry.get<Counter>(), nullptr);
  ASSERT_TRUE(registry.manage(std::make_shared<Counter>(Counter{1})).has_value());
  auto second = registry.manage(std::make_shared<Counter>(Counter{2}));
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("already managed"), std::string::npos);
  auto kept = registry.get<Counter>();
  ASSERT_NE(kept, nullptr);
  const int kept_value = kept->value;
  EXPECT_EQ(kept_value, 1);  // the first one stays
  EXPECT_EQ(registry.get<Other>(), nullptr);
  ASSERT_TRUE(registry.manage(std::make_shared<Other>()).has_value());
}

TEST(StateRegistry, ConcurrentRegistrationsLeaveExactlyOneWinner) {
  StateRegistry registry;
  std::atomic<int> wins{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads race to register a Counter while also reading it, and exactly one manage may
    // succeed.
    threads.emplace_back([&, i] {
      if (registry.manage(std::make_shared<Counter>(Counter{i}))) ++wins;
      (void)registry.get<Counter>();
    });
  }
  // Clearing the jthreads joins them all before the win count is read.
  threads.clear();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_NE(registry.get<Counter>(), nullptr);
}

}  // namespace
}  // namespace webview
