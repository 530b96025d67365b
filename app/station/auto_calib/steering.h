#pragma once
// The numbers of automatic positioning: which two joints move the board
// most, the measured 2x2 Jacobian, and the step that cancels an error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/station/source/run_records.h"

namespace station {

// [[dx/dA, dx/dB], [dy/dA, dy/dB]] in pixels per count: how the board's
// centre in the left picture moves per count of the two dominant axes.
using Jacobian = std::array<std::array<double, 2>, 2>;

// Below this the two joints move the board along almost the same line on
// the picture and the step cannot be solved for.
inline constexpr double kMinJacobianDeterminant = 1e-9;
// The largest corrective step per axis, in counts.
inline constexpr double kMaxStepCounts = 40.0;

// Axes counted from 0: `a` from the left/right targets, `b` from up/down.
struct DominantAxes {
  std::size_t a = 0;
  std::size_t b = 0;
};

// From the taught counts of `movement`'s center, left, right, up and down
// poses in the plan (a missing one of the last four stands in with center).
// The failure text names the movement.
std::expected<DominantAxes, std::string> dominant_axes(const RunPlan& plan, std::string_view movement);

// A finite matrix whose determinant can be inverted: the only kind stored.
bool usable_jacobian(const Jacobian& jacobian);

// The step (sA, sB) that moves the board centre by (ex, ey), each clamped to
// ±40 counts and rounded half away from zero; none when an input is not
// finite, the determinant is too small, or both parts round to 0.
std::optional<std::pair<std::int16_t, std::int16_t>> jacobian_step(const Jacobian& jacobian, double ex, double ey);

// "[1, 2, 3, 4, 5, 6]".
std::string counts_text(const JointCounts& counts);

// `value` held inside the axis's joint limits and 0..4095: what the arm can
// actually be sent, so nothing beyond it is ever asked for or stored.
std::uint16_t reachable_count(std::int64_t value, const JointLimit& limit);

}  // namespace station
