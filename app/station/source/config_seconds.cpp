/*
 * Turns configured seconds into nanoseconds, clamped between zero and kLongestConfiguredDuration.
 */
#include "app/station/source/config_seconds.h"

namespace station {

std::chrono::nanoseconds configured_seconds(double value) {
  constexpr double kCeiling = std::chrono::duration<double>(kLongestConfiguredDuration).count();
  // The negated comparison also sends NaN, zero and negatives to zero.
  if (!(value > 0)) return std::chrono::nanoseconds(0);
  if (value >= kCeiling) return kLongestConfiguredDuration;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value));
}

}  // namespace station
