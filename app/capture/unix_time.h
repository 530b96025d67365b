#pragma once
// The wall clock as recordings stamp it.

#include <cstdint>

namespace capture {

// Nanoseconds since the UNIX epoch: 0 for a clock set before the epoch, the
// largest value when the count does not fit in 64 bits.
std::uint64_t unix_time_ns();

}  // namespace capture
