/*
 * Computes an automatic display range from a histogram of the frame and decides whether to show
 * it. Values 0 and 65535 are left out. The 2nd and 98th percentiles are widened by 5%, set to 100
 * wide when narrower, rounded to tens and kept inside 1..65535. Smoothing keeps the held range
 * while candidates stay within 5% of its span, and adopts one on the fifth consecutive miss.
 */
#include "app/depth_filters/display_range.h"

#include <algorithm>
#include <cmath>

namespace depth {
namespace {

constexpr std::size_t kDepthValues = 65536;
constexpr std::uint64_t kMinimumValidPixels = 64;
constexpr std::uint8_t kRendersToAdopt = 5;

// round(share × n) half away from zero, at least 1.
std::uint64_t percentile_target(double share, std::uint64_t valid) {
  // For example, 0.02 × 64 = 1.28 rounds to 1, and 0.98 × 64 = 62.72 rounds to 63.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(share * static_cast<double>(valid))));
}

// For non-negative values: 1234 gives 1230, 1235 gives 1240 and 4 gives 0, which is why callers
// lift a 0 back to 1.
std::int64_t round_to_tens(std::int64_t value) { return 10 * ((value + 5) / 10); }

std::int64_t distance(std::uint32_t a, std::uint32_t b) {
  return std::abs(static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b));
}

}  // namespace

DisplayRange range_from_options(const DepthRenderOptions& options) {
  // Bounds are not validated in automatic mode, so any pair, including 0 and 0 which gives 1..2,
  // is forced into a usable range.
  const std::uint32_t low = options.minimum_depth_mm == 0 ? 1 : std::min<std::uint32_t>(options.minimum_depth_mm, 65534);
  const std::uint32_t high =
      options.maximum_depth_mm <= low ? low + 1 : std::min<std::uint32_t>(options.maximum_depth_mm, 65535);
  return {low, high};
}

DisplayRange candidate_range(std::span<const std::uint32_t> histogram, std::uint64_t valid) {
  const std::uint64_t low_target = percentile_target(0.02, valid);
  const std::uint64_t high_target = percentile_target(0.98, valid);
  std::int64_t low_percentile = -1;
  std::int64_t high_percentile = static_cast<std::int64_t>(histogram.size()) - 1;
  std::uint64_t running = 0;
  for (std::size_t depth = 0; depth < histogram.size(); ++depth) {
    running += histogram[depth];
    if (low_percentile < 0 && running >= low_target) low_percentile = static_cast<std::int64_t>(depth);
    // If the 98th percentile is never reached, high stays at the last value and low falls back to
    // it.
    if (running >= high_target) {
      high_percentile = static_cast<std::int64_t>(depth);
      break;
    }
  }
  if (low_percentile < 0) low_percentile = high_percentile;

  // For example, percentiles 1012 and 2988 give a span of 1976 and a margin of 99, so 913..3087,
  // which rounds to 910..3090.
  const std::int64_t span = std::max<std::int64_t>(1, high_percentile - low_percentile);
  const std::int64_t margin = std::max<std::int64_t>(1, std::llround(0.05 * static_cast<double>(span)));
  std::int64_t low = std::max<std::int64_t>(0, low_percentile - margin);
  std::int64_t high = high_percentile + margin;
  // A flat scene would otherwise show its noise across the whole palette.
  if (high <= low + 100) {
    // For example, percentiles 1500 and 1520 give 1499..1521, centred on 1510 as 1460..1560.
    const std::int64_t mid = (low + high) / 2;
    low = std::max<std::int64_t>(0, mid - 50);
    high = mid + 50;
  }
  low = low == 0 ? 1 : std::min<std::int64_t>(low, 65530);
  high = high <= low ? low + 1 : std::min<std::int64_t>(high, 65535);
  low = round_to_tens(low);
  if (low == 0) low = 1;
  // Rounding 65535 gives 65540, so the clamp is applied after rounding.
  high = std::clamp<std::int64_t>(round_to_tens(high), low + 1, 65535);
  return {static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high)};
}

AutomaticRange automatic_display_range(std::span<const std::uint16_t> packed, const DepthRenderOptions& options,
                                       std::vector<std::uint32_t>& histogram, const RangeSmoothing& current) {
  histogram.assign(kDepthValues, 0);
  for (const std::uint16_t value : packed) ++histogram[value];
  // 0 and 65535 are no measurement.
  const std::uint64_t valid = packed.size() - histogram[0] - histogram[65535];
  histogram[0] = 0;
  histogram[65535] = 0;

  // Too few measured pixels leaves the state, pending count included, untouched.
  if (valid < kMinimumValidPixels) {
    return {current.range_held ? current.held : range_from_options(options), current};
  }
  const DisplayRange candidate = candidate_range(histogram, valid);
  if (!current.range_held) return {candidate, RangeSmoothing{candidate, true, 0}};

  const double held_span = std::max<double>(1.0, static_cast<double>(current.held.high) - current.held.low);
  // For example, a held range of 910..3090 has span 2180 and tolerance 109.
  const auto tolerance = static_cast<std::int64_t>(std::max(1.0, 0.05 * held_span));
  if (distance(candidate.low, current.held.low) <= tolerance &&
      distance(candidate.high, current.held.high) <= tolerance) {
    // The held range is shown rather than the candidate, and the reset means only consecutive
    // misses lead to adoption.
    return {current.held, RangeSmoothing{current.held, true, 0}};
  }
  RangeSmoothing next = current;
  if (next.pending_count < 255) ++next.pending_count;
  if (next.pending_count < kRendersToAdopt) return {current.held, next};
  return {candidate, RangeSmoothing{candidate, true, 0}};
}

}  // namespace depth
