/*
 * Tests device_to_host_ns's single-offset conversion with its underflow and overflow limits, and
 * validate_rotation's error texts and quaternions on rotations, a reflection, a scaling and a
 * matrix just inside tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/recording/clock_mapping.h"
#include "app/recording/rotation.h"

namespace recording {
namespace {

TEST(ClockMapping, OneOffsetAndItsLimits) {
  const std::uint64_t anchor_us = 5'000'000, epoch_ns = 1'765'000'000'123'456'789;
  EXPECT_EQ(device_to_host_ns(anchor_us, epoch_ns, anchor_us).value(), epoch_ns);
  // The answer is epoch + (t − anchor) × 1000, so 33 333 µs after the anchor adds 33 333 000 ns.
  EXPECT_EQ(device_to_host_ns(anchor_us, epoch_ns, anchor_us + 33'333).value(), epoch_ns + 33'333'000);
  EXPECT_EQ(device_to_host_ns(anchor_us, epoch_ns, anchor_us - 1).error().text(),
            "device timestamp precedes the session clock anchor");
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(device_to_host_ns(0, 0, max / 1000 + 1).error().text(), "timestamp conversion overflow");
  // 1 µs adds 1000 ns, landing exactly on the maximum; starting from max − 999 would go one past
  // it.
  EXPECT_EQ(device_to_host_ns(0, max - 1000, 1).value(), max);
  EXPECT_EQ(device_to_host_ns(0, max - 999, 1).error().text(), "timestamp conversion overflow");
}

TEST(ValidateRotation, ChecksAndQuaternions) {
  using M = std::array<double, 9>;
  struct Case {
    const char* name;
    M m;
    const char* error;
    UnitQuaternion q;
  };
  // c and s are the cosine and sine of 0.3, so the expected quaternion uses the half angle 0.15.
  const double c = std::cos(0.3), s = std::sin(0.3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, nullptr, {0, 0, 0, 1}},
      {"half turn about x", {1, 0, 0, 0, -1, 0, 0, 0, -1}, nullptr, {1, 0, 0, 0}},
      {"half turn about y", {-1, 0, 0, 0, 1, 0, 0, 0, -1}, nullptr, {0, 1, 0, 0}},
      {"0.6 rad about z", {c, -s, 0, s, c, 0, 0, 0, 1}, nullptr, {0, 0, std::sin(0.15), std::cos(0.15)}},
      {"reflection", {1, 0, 0, 0, 1, 0, 0, 0, -1}, "recording geometry failed: invalid rotation determinant", {}},
      {"scaled", {1.01, 0, 0, 0, 1, 0, 0, 0, 1}, "recording geometry failed: calibration rotation is not orthonormal",
       {}},
      {"within tolerance", {1.0009, 0, 0, 0, 1, 0, 0, 0, 1}, nullptr, {0, 0, 0, 1}},
      {"nan", {1, 0, 0, 0, nan, 0, 0, 0, 1}, "recording geometry failed: nonfinite rotation", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto q = validate_rotation(tc.m);
    if (tc.error) {
      ASSERT_FALSE(q.has_value());
      EXPECT_EQ(q.error().text(), tc.error);
    } else {
      ASSERT_TRUE(q.has_value()) << q.error().text();
      EXPECT_NEAR(q->x, tc.q.x, 1e-9);
      EXPECT_NEAR(q->y, tc.q.y, 1e-9);
      EXPECT_NEAR(q->z, tc.q.z, 1e-9);
      EXPECT_NEAR(q->w, tc.q.w, 1e-9);
      // This holds for the slightly scaled input too, so the answered quaternion is normalised.
      EXPECT_NEAR(q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w, 1.0, 1e-12);
    }
  }
}

}  // namespace
}  // namespace recording
