// Helpers shared by the SDK's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kvz/kvz.h"

namespace kvz::testing {

// A call's status, and the thread's last error when it failed.
inline ::testing::AssertionResult fails_with(kvz_status got, kvz_status want, const std::string& text) {
  if (got == want && kvz_get_last_error() == text) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << got << " (" << kvz_status_name(got) << "), last error \""
                                       << kvz_get_last_error() << "\"; wanted " << want << " \"" << text << "\"";
}

// One argument check: a call that must fail with this status and text.
struct RefusedCall {
  std::string name;
  std::function<kvz_status()> call;
  kvz_status status;
  std::string text;
};

inline void expect_all_refused(const std::vector<RefusedCall>& cases) {
  for (const RefusedCall& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with(c.call(), c.status, c.text));
  }
}

// A depth image whose values cluster around a few surfaces, with holes,
// 65535 values and edges, so that every branch of the filters is taken.
inline std::vector<uint16_t> random_depth(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_int_distribution<int> noise(-12, 12);
  std::vector<uint16_t> depth(count);
  for (uint16_t& value : depth) {
    const int p = pick(random);
    if (p < 15) value = 0;
    else if (p < 18) value = 0xFFFF;
    else if (p < 20) value = static_cast<uint16_t>(random());
    else value = static_cast<uint16_t>((p < 60 ? 1000 : 1100) + noise(random));
  }
  return depth;
}

inline kvz_intrinsics make_intrinsics(uint32_t width, uint32_t height, float fx, float fy, float cx, float cy) {
  return kvz_intrinsics{sizeof(kvz_intrinsics), KVZ_ABI_VERSION, width, height, fx, fy, cx, cy};
}

}  // namespace kvz::testing
