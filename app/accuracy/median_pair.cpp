#include "app/accuracy/median_pair.h"

#include <algorithm>

namespace accuracy::median_detail {

std::optional<Brackets> brackets_from_sample(std::vector<double>& sample, std::vector<double>& deviations) {
  // Below this many residuals ordering them all is as quick.
  constexpr std::size_t kSmallest = 256;
  const std::size_t s = sample.size();
  if (s < kSmallest) return std::nullopt;
  if (!std::all_of(sample.begin(), sample.end(), [](double x) { return std::isfinite(x); })) return std::nullopt;
  // The sample median's rank among the residuals wanders by about √s / 2
  // sample places; three times that either side misses rarely. Only these
  // three places of the sample and two of its deviations are needed, not
  // the whole of either in order.
  const std::size_t middle = s / 2;
  const auto reach = static_cast<std::size_t>(1.5 * std::sqrt(static_cast<double>(s))) + 2;
  const std::size_t lo = middle > reach ? middle - reach : 0;
  const std::size_t hi = std::min(s - 1, middle + reach);
  const auto place = [](std::vector<double>& values, std::size_t begin, std::size_t index, std::size_t end) {
    std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(begin),
                     values.begin() + static_cast<std::ptrdiff_t>(index),
                     values.begin() + static_cast<std::ptrdiff_t>(end));
    return values[index];
  };
  Brackets b{};
  const double centre = place(sample, 0, middle, s);
  b.low = place(sample, 0, lo, middle);
  b.high = place(sample, middle, hi, s);
  deviations.resize(s);
  for (std::size_t i = 0; i < s; ++i) deviations[i] = std::abs(sample[i] - centre);
  const std::size_t dev_middle = s / 2;
  place(deviations, 0, dev_middle, s);
  // The deviations from the true median differ from these by at most
  // |median − centre|, far less than the rank reach in a sample this size;
  // a miss only costs the slow way.
  b.dev_low = place(deviations, 0, lo, dev_middle);
  b.dev_high = place(deviations, dev_middle, hi, s);
  const double margin = 1e-9 * (std::abs(b.low) + std::abs(b.high) + std::abs(b.dev_low) + std::abs(b.dev_high));
  // The centre and the half width round once more each; the distance from
  // the centre once more again: a margin three times over covers them all.
  b.centre = 0.5 * (b.low + b.high);
  const double half_width = 0.5 * (b.high - b.low);
  b.inner_reach = b.dev_low - half_width - 3 * margin;
  b.outer_reach = b.dev_high + half_width + 3 * margin;
  return b;
}

double select(double* values, std::size_t count, std::size_t index) {
  std::nth_element(values, values + index, values + count);
  return values[index];
}

void make_room(std::vector<double>& buffer, std::size_t count) {
  if (buffer.size() < count) buffer.resize(count);
}

MedianPair median_pair_of_all(std::vector<double>& residuals) {
  MedianPair pair;
  pair.median = median_in_place(residuals);
  for (double& r : residuals) r = std::abs(r - pair.median);
  pair.mad = median_in_place(residuals);
  return pair;
}

}  // namespace accuracy::median_detail

namespace accuracy {
namespace {

// NaN sorts last, so the order stays strict and weak whatever the data.
bool ascending(double x, double y) { return x < y || (!std::isnan(x) && std::isnan(y)); }

}  // namespace

double median_in_place(std::vector<double>& values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  // The plain order is a third faster on a million values; it is only
  // strict and weak (what nth_element needs to stay inside the range)
  // without NaN, which one cheap scan rules out.
  if (std::none_of(values.begin(), values.end(), [](double x) { return std::isnan(x); })) {
    std::nth_element(values.begin(), middle, values.end());
  } else {
    std::nth_element(values.begin(), middle, values.end(), ascending);
  }
  return *middle;
}

}  // namespace accuracy
