/*
 * Tests for Guarded, a value behind a lock that becomes poisoned when a holder leaves by an
 * exception that began while it held the lock, or by an explicit poison(). Once it is poisoned,
 * lock(), with() and lock_until() return an error instead of the value. The tests also cover a
 * wait that gives up at a deadline, and holders on many threads taking turns.
 */
#include "base/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Guarded, AHolderThatThrowsPoisonsTheValue) {
  Guarded<std::vector<int>> guarded;
  ASSERT_TRUE(guarded.with([](auto& v) { v.push_back(1); }).has_value());
  // The lock is destroyed while the runtime_error unwinds, so the value is poisoned although the
  // vector already holds both pushes.
  EXPECT_THROW(
      {
        auto held = guarded.lock();
        ASSERT_TRUE(held.has_value());
        (*held)->push_back(2);
        throw std::runtime_error("failed half way");
      },
      std::runtime_error);
  EXPECT_TRUE(guarded.is_poisoned());
  auto again = guarded.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_STREQ(Poisoned::kText, "poisoned lock: another task failed inside");
  EXPECT_FALSE(guarded.with([](auto& v) { return v.size(); }).has_value());
}

TEST(Guarded, ExplicitPoisonAndAThrowInsideWith) {
  Guarded<int> a;
  {
    auto held = a.lock();
    held->poison();
  }
  EXPECT_TRUE(a.is_poisoned());

  Guarded<int> b;
  // with() lets the holder's exception pass through to the caller and still poisons on the way
  // out.
  EXPECT_THROW((void)b.with([](int&) -> int { throw std::logic_error("x"); }), std::logic_error);
  EXPECT_TRUE(b.is_poisoned());
}

TEST(Guarded, ACaughtExceptionInsideTheHolderDoesNotPoison) {
  Guarded<int> guarded;
  {
    auto held = guarded.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
    **held = 5;
  }
  EXPECT_FALSE(guarded.is_poisoned());
  // Destroying a lock during another exception's unwinding that began
  // before the lock was taken must not poison either.
  try {
    // std::uncaught_exceptions() is already 1 when this lock is taken and still 1 when it is
    // dropped, so no exception began while it was held.
    struct Probe {
      Guarded<int>* g;
      ~Probe() { auto held = g->lock(); }
    } probe{&guarded};
    throw std::runtime_error("outer");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(guarded.is_poisoned());
}

// A lock held elsewhere past the deadline gives none; a free one is taken;
// a poisoned one still answers Poisoned.
TEST(Guarded, LockUntilGivesUpAtItsDeadline) {
  Guarded<int> guarded;
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  {
    auto held = guarded.lock();
    // The other thread is joined before `held` goes out of scope, so its attempt always finds the
    // lock taken and waits the full 20 ms.
    std::thread([&] {
      auto attempt = guarded.lock_until(soon());
      ASSERT_TRUE(attempt.has_value());
      EXPECT_FALSE(attempt->has_value());
    }).join();
  }
  {
    auto taken = guarded.lock_until(soon());
    ASSERT_TRUE(taken.has_value() && taken->has_value());
    ***taken = 3;
    (*taken)->poison();
  }
  // The lock is free here, but the poison from the block above makes the outer result empty.
  EXPECT_FALSE(guarded.lock_until(soon()).has_value());
}

TEST(Guarded, ConcurrentHoldersSerialise) {
  Guarded<long> counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Eight threads of 10000 increments each must give 80000; any increment made outside the
      // lock could be lost and make the total smaller.
      for (int i = 0; i < 10000; ++i) (void)counter.with([](long& c) { ++c; });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.with([](long& c) { return c; }).value(), 80000);
}

}  // namespace
}  // namespace base
