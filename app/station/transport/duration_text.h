#pragma once
// The compact duration form of the arm's messages: 100ms, 500ms, 1.5s, 20s.

#include <chrono>
#include <string>

namespace station {

// Under 1 µs in ns, under 1 ms in µs, under 1 s in ms, otherwise in s; as
// many decimals as the value needs and no trailing zeros.
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace station
