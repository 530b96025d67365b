#pragma once
// The median of a fit's residuals and the median of their absolute
// deviations from it (the MAD), both exact: the values a full sort would
// pick. Two nth_element runs over a million residuals cost more than half a
// frame period; here a strided sample of the residuals brackets both medians,
// one pass over the residuals counts what lies below each bracket and gathers
// what lies inside, and only those few are ordered. When the sample misjudged
// a bracket, that median is taken over all residuals as before, so a bad
// sample costs time, never exactness.

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

namespace accuracy {

struct MedianPair {
  double median = 0;
  double mad = 0;  // median of |r − median|
};

// Kept from fit to fit so a capture allocates them once.
struct MedianPairBuffers {
  std::vector<double> sample;  // the caller's strided sample of the residuals
  std::vector<double> deviations;
  std::vector<double> window;
  std::vector<double> candidates;
  std::vector<double> all;
};

// How far apart the sampled residuals lie: about this many of them make the
// brackets narrow enough that ordering what falls inside costs little.
inline std::size_t sample_stride(std::size_t residuals) {
  constexpr std::size_t kSampleSize = 8192;
  return residuals > kSampleSize ? residuals / kSampleSize : 1;
}

// The value at index ⌊n/2⌋ of `values` sorted ascending (the upper middle one
// for an even count). Reorders `values`; 0 for an empty list. Only that one
// index is placed, not the whole list sorted.
double median_in_place(std::vector<double>& values);

namespace median_detail {

// The median lies in [low, high] and the MAD in [dev_low, dev_high] unless
// the sample misjudged them. Measured from the centre of [low, high], a
// residual nearer than inner_reach deviates by less than dev_low from any
// median in [low, high]; only one no farther than outer_reach can deviate by
// dev_high or less. The reaches carry a margin for their own rounding and
// err towards a candidate, which is judged exactly once the median is known.
struct Brackets {
  double low, high, dev_low, dev_high, centre, inner_reach, outer_reach;
};

// None when the sample is too small to be worth it or holds a non-finite value.
std::optional<Brackets> brackets_from_sample(std::vector<double>& sample, std::vector<double>& deviations);

// The value at `index` of values[0, count) in ascending order; all finite.
double select(double* values, std::size_t count, std::size_t index);

// Room for count + 1 values: the gathering writes one past what it keeps.
void make_room(std::vector<double>& buffer, std::size_t count);

// The plain way over every residual, NaN and all.
MedianPair median_pair_of_all(std::vector<double>& residuals);

}  // namespace median_detail

// `each(sink)` calls sink(r) for each of the n residuals (exactly n: the
// gathering has room for no more), the same values in the same order every
// time it is called (up to three times).
template <class EachResidual>
MedianPair median_pair(std::size_t n, EachResidual&& each, MedianPairBuffers& buffers) {
  using namespace median_detail;
  const std::size_t half = n / 2;
  if (const std::optional<Brackets> b = brackets_from_sample(buffers.sample, buffers.deviations)) {
    make_room(buffers.window, n);
    make_room(buffers.candidates, n);
    double* window = buffers.window.data();
    double* candidates = buffers.candidates.data();
    std::size_t below = 0, ordered = 0, in_window = 0, inner = 0, in_candidates = 0;
    // Without branches: a residual falls on either side of the median as
    // noise has it, which no branch predictor guesses. A NaN compares false
    // everywhere and so shows as a residual neither below nor at or above.
    each([&](double r) {
      const std::size_t at_or_above = r >= b->low;
      below += r < b->low;
      ordered += at_or_above;
      window[in_window] = r;
      in_window += at_or_above & std::size_t{r <= b->high};
      const double distance = std::abs(r - b->centre);
      const std::size_t is_inner = distance < b->inner_reach;
      inner += is_inner;
      candidates[in_candidates] = r;
      in_candidates += std::size_t{distance <= b->outer_reach} & (is_inner ^ 1);
    });
    if (below + ordered == n && below <= half && half < below + in_window) {
      const double median = select(window, in_window, half - below);
      std::size_t lower = inner, kept = 0;
      for (std::size_t i = 0; i < in_candidates; ++i) {
        const double d = std::abs(candidates[i] - median);
        lower += d < b->dev_low;
        candidates[kept] = d;
        kept += std::size_t{d >= b->dev_low} & std::size_t{d <= b->dev_high};
      }
      if (lower <= half && half < lower + kept) return {median, select(candidates, kept, half - lower)};
      buffers.all.clear();
      each([&](double r) { buffers.all.push_back(std::abs(r - median)); });
      return {median, median_in_place(buffers.all)};
    }
  }
  buffers.all.clear();
  each([&](double r) { buffers.all.push_back(r); });
  return median_pair_of_all(buffers.all);
}

}  // namespace accuracy
