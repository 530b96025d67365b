#pragma once
// Seconds read from the station configuration, as a duration.

#include <chrono>

namespace station {

// The longest duration a configured number of seconds becomes (about 31
// years). The file may hold any finite number; a larger one means "no limit"
// to whoever wrote it, and this ceiling leaves room for every sum made later
// (a deadline from now, a wait plus its margin, an estimate plus the settle)
// without overflowing.
inline constexpr std::chrono::nanoseconds kLongestConfiguredDuration = std::chrono::seconds(1'000'000'000);

// Zero for a value that is not a positive number; the ceiling for one at or
// above it; otherwise the value truncated to whole nanoseconds.
std::chrono::nanoseconds configured_seconds(double value);

}  // namespace station
