/*
 * Builds a lookup of 65,536 entries from millimetres to RGB by evaluating one polynomial per
 * channel on a normalised distance, then maps spans of samples through it. Depths are clamped to
 * 200–5000 mm, so every nearer depth gets the near colour and every farther depth the far colour.
 * Only 0 is black.
 */
#include "app/capture/depth_color_map.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/result.h"

namespace capture {
namespace {

constexpr std::uint32_t kNearMm = 200;
constexpr std::uint32_t kFarMm = 5000;

// The fifth-degree polynomial fit of the Turbo colour map, one per channel,
// lowest power first.
using Coefficients = std::array<float, 6>;
constexpr Coefficients kRed{0.13572139f, 4.6153927f, -42.660324f, 132.13109f, -152.9424f, 59.28638f};
constexpr Coefficients kGreen{0.09140261f, 2.1941884f, 4.8429666f, -14.185034f, 4.2772985f, 2.829566f};
constexpr Coefficients kBlue{0.1066733f, 12.641946f, -60.58205f, 110.36277f, -89.90311f, 27.34825f};

// Evaluated term by term in single precision, each power one more
// multiplication by t, so every build rounds the same way.
float evaluate(const Coefficients& c, float t) {
  float value = c[0] + c[1] * t;
  float power = t;
  for (std::size_t i = 2; i < c.size(); ++i) {
    power *= t;
    value += c[i] * power;
  }
  return value;
}

// The polynomials can overshoot [0, 1], so the value is clamped before scaling and then rounded to
// the nearest byte.
std::uint8_t channel_byte(float value) {
  const float scaled = std::clamp(value, 0.0f, 1.0f) * 255.0f;
  return static_cast<std::uint8_t>(std::clamp(std::round(scaled), 0.0f, 255.0f));
}

}  // namespace

DepthColorMap depth_color_map() {
  DepthColorMap table(65536);
  table[0] = {0, 0, 0};
  for (std::uint32_t d = 1; d < table.size(); ++d) {
    const std::uint32_t clamped = std::clamp(d, kNearMm, kFarMm);
    // t runs from 1 at the near end to 0 at the far end. For example, d = 2600 gives (5000 − 2600)
    // / 4800 = 0.5, and d = 100 clamps to 200 and gives t = 1.
    const float t = std::min(static_cast<float>(kFarMm - clamped) / static_cast<float>(kFarMm - kNearMm), 1.0f);
    table[d] = {channel_byte(evaluate(kRed, t)), channel_byte(evaluate(kGreen, t)), channel_byte(evaluate(kBlue, t))};
  }
  return table;
}

std::vector<std::uint8_t> apply_depth_color_map(const DepthColorMap& table, std::span<const std::uint16_t> samples) {
  LQ_INVARIANT(table.size() == 65536);
  // Keeps samples.size() * 3 from overflowing.
  LQ_INVARIANT(samples.size() <= std::numeric_limits<std::size_t>::max() / 3);
  std::vector<std::uint8_t> rgb(samples.size() * 3);
  std::uint8_t* out = rgb.data();
  for (const std::uint16_t sample : samples) {
    // Any 16-bit sample is a valid index into the 65,536 entries checked above.
    const auto& entry = table[sample];
    out[0] = entry[0];
    out[1] = entry[1];
    out[2] = entry[2];
    out += 3;
  }
  return rgb;
}

}  // namespace capture
