/*
 * Derives the steering numbers of automatic positioning from the plan and from measured
 * pixel-per-count matrices. dominant_axes looks up a movement's taught center, left, right, up and
 * down counts. It picks axis a from the left/right difference and axis b from up/down, and never
 * returns the same joint for both. usable_jacobian decides which 2x2 matrices may be inverted, and
 * jacobian_step inverts one to turn a pixel error into a bounded whole-count step on those two
 * axes. reachable_count holds any count meant for the arm inside its joint limit and 0..4095.
 */
#include "app/station/auto_calib/steering.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace station {
namespace {

// The first plan entry matching both names wins; the pointer refers into the plan's own pose list,
// so it must not outlive the plan.
const JointCounts* find_pose(const RunPlan& plan, std::string_view movement, std::string_view pose) {
  for (const PlannedPose& planned : plan.poses) {
    if (planned.movement == movement && planned.pose == pose) return &planned.counts;
  }
  return nullptr;
}

// Each count is taken as int before subtracting, so counts 100 and 160 give |100 - 160| = 60.
int axis_difference(const JointCounts& one, const JointCounts& other, std::size_t axis) {
  return std::abs(int{one[axis]} - int{other[axis]});
}

// The axis with the largest difference, the lower one on ties; `skip` is
// never chosen. None when every candidate's difference is 0.
std::optional<std::size_t> largest_difference(const JointCounts& one, const JointCounts& other,
                                              std::optional<std::size_t> skip = std::nullopt) {
  // best stays empty until some axis beats 0, and the strict > keeps the lower axis on a tie;
  // differences {0, 40, 40, 0, 0, 0} give axis 1.
  std::optional<std::size_t> best;
  int best_difference = 0;
  for (std::size_t axis = 0; axis < 6; ++axis) {
    // Comparing an axis with an empty optional is false, so with no skip every axis is a
    // candidate.
    if (axis == skip) continue;
    const int difference = axis_difference(one, other, axis);
    if (difference > best_difference) {
      best = axis;
      best_difference = difference;
    }
  }
  return best;
}

}  // namespace

std::expected<DominantAxes, std::string> dominant_axes(const RunPlan& plan, std::string_view movement) {
  // One text serves every failure: no center pose, no left/right or no up/down difference, or no
  // second axis once a's is excluded.
  const std::string failure = fmt::format(
      "pose {} has no difference between the left/right or up/down taught counts: cannot determine the two dominant "
      "axes; teach the 5 points of this group first",
      movement);
  const JointCounts* center = find_pose(plan, movement, "center");
  if (center == nullptr) return std::unexpected(failure);
  // A missing left, right, up or down pose takes center's counts and so adds no difference on that
  // side.
  auto taught = [&](std::string_view pose) {
    const JointCounts* counts = find_pose(plan, movement, pose);
    return counts != nullptr ? *counts : *center;
  };
  const JointCounts left = taught("left"), right = taught("right"), up = taught("up"), down = taught("down");
  const auto a = largest_difference(left, right);
  auto b = largest_difference(up, down);
  if (!a || !b) return std::unexpected(failure);
  // When both pairs differ most on the same joint, b takes up/down's next largest axis: left/right
  // {0,100,0,...} and up/down {0,60,5,...} give a = 1, b first 1, then 2; if up/down differs only
  // on a's joint, b is none.
  if (*a == *b) b = largest_difference(up, down, *a);
  if (!b) return std::unexpected(failure);
  return DominantAxes{.a = *a, .b = *b};
}

// Every entry must be finite before the determinant is formed, and the determinant must then be
// finite and at least kMinJacobianDeterminant in size, so jacobian_step never divides by a
// near-zero value.
bool usable_jacobian(const Jacobian& j) {
  for (const auto& row : j) {
    for (const double value : row) {
      if (!std::isfinite(value)) return false;
    }
  }
  const double det = j[0][0] * j[1][1] - j[0][1] * j[1][0];
  return std::isfinite(det) && std::abs(det) >= kMinJacobianDeterminant;
}

std::optional<std::pair<std::int16_t, std::int16_t>> jacobian_step(const Jacobian& j, double ex, double ey) {
  if (!std::isfinite(ex) || !std::isfinite(ey) || !usable_jacobian(j)) return std::nullopt;
  const double a = j[0][0], b = j[0][1], c = j[1][0], d = j[1][1];
  const double det = a * d - b * c;
  // Cramer's rule for [[a, b], [c, d]] · (sa, sb) = (ex, ey): J = [[2, 0], [0, 2]] and error
  // (24.5, 0.5) give sa = 12.25 and sb = 0.25.
  const double sa = (d * ex - b * ey) / det;
  const double sb = (a * ey - c * ex) / det;
  // A finite, usable determinant can still give an infinite quotient when the error is huge.
  if (!std::isfinite(sa) || !std::isfinite(sb)) return std::nullopt;
  // std::round rounds halves away from zero.
  auto to_counts = [](double step) {
    // Clamping to ±40 before rounding keeps the result within ±40: 12.25 → 12, 0.25 → 0, 57.3 →
    // 40.
    const double rounded = std::round(std::clamp(step, -kMaxStepCounts, kMaxStepCounts));
    return static_cast<std::int16_t>(std::clamp<double>(rounded, std::numeric_limits<std::int16_t>::min(),
                                                        std::numeric_limits<std::int16_t>::max()));
  };
  const std::int16_t step_a = to_counts(sa), step_b = to_counts(sb);
  // An error so small that both parts round to 0 is reported as none rather than as a (0, 0) step.
  if (step_a == 0 && step_b == 0) return std::nullopt;
  return std::pair{step_a, step_b};
}

std::string counts_text(const JointCounts& counts) { return fmt::format("[{}]", fmt::join(counts, ", ")); }

// The joint limit is intersected with the count range: a limit of [1200, 1200] gives 1200 for any
// value, and [-50, 5000] gives 0..4095.
std::uint16_t reachable_count(std::int64_t value, const JointLimit& limit) {
  std::int64_t low = std::max<std::int64_t>(limit.low, 0);
  std::int64_t high = std::min<std::int64_t>(limit.high, 4095);
  if (low > high) {  // a limit table that excludes 0..4095 leaves only the count range
    low = 0;
    high = 4095;
  }
  // The wide input can hold current + step without wrapping: 4092 + 12 = 4104 under limit 0..4095
  // becomes 4095.
  return static_cast<std::uint16_t>(std::clamp(value, low, high));
}

}  // namespace station
