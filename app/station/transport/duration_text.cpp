/*
 * Picks the largest unit not above the magnitude and prints the whole part plus any nonzero
 * fraction, with trailing zeros stripped.
 */
#include "app/station/transport/duration_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace station {

std::string duration_text(std::chrono::nanoseconds duration) {
  struct Unit {
    std::int64_t nanos;
    int decimals;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  const bool negative = duration.count() < 0;
  // Magnitude as unsigned so the most negative value cannot overflow.
  const std::uint64_t ns = negative ? 0 - static_cast<std::uint64_t>(duration.count())
                                    : static_cast<std::uint64_t>(duration.count());
  for (const Unit& unit : kUnits) {
    const auto per = static_cast<std::uint64_t>(unit.nanos);
    // Nanoseconds is the fallback unit, so zero prints as 0ns. Example: 1'500'000'000 ns gives 1
    // whole second; the remainder 500000000 is padded to nine digits and stripped to .5, giving
    // 1.5s.
    if (ns < per && unit.nanos != 1) continue;
    std::string text = fmt::format("{}{}", negative ? "-" : "", ns / per);
    if (unit.decimals > 0 && ns % per != 0) {
      std::string fraction = fmt::format("{:0{}}", ns % per, unit.decimals);
      while (fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return text + unit.name;
  }
  return "0ns";
}

}  // namespace station
