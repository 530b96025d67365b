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

#include "app/accuracy/lanes.h"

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

// Room for at least count values.
void make_room(std::vector<double>& buffer, std::size_t count);

// The plain way over every residual, NaN and all.
MedianPair median_pair_of_all(std::vector<double>& residuals);

// One pass over the residuals against the brackets: it counts what lies
// below the median's bracket and nearer than the inner reach, and keeps what
// lies inside the bracket (the window) and what may deviate by the MAD (the
// candidates). Without branches: a residual falls on either side of the
// median as noise has it, which no branch predictor guesses. Every value is
// written and the count moves on only when it is kept. A NaN compares false
// everywhere and so shows as a residual neither below nor at or above.
class BracketGathering {
 public:
  // Room for n residuals.
  BracketGathering(const Brackets& b, std::size_t n, MedianPairBuffers& buffers) : b_(b) {
    make_room(buffers.window, n + 1);
    make_room(buffers.candidates, n + 1);
    window_ = buffers.window.data();
    candidates_ = buffers.candidates.data();
  }

  // One pass: pass(add, add_pair) calls add(r) for a residual, or
  // add_pair(r, take) for two at once where a lane not in `take` is no
  // residual. The counts and the brackets live in locals for the pass: kept
  // in this object they would go through memory on every residual.
  template <class Pass>
  void gather(Pass&& pass) {
    const double low = b_.low, high = b_.high, centre = b_.centre;
    const double inner_reach = b_.inner_reach, outer_reach = b_.outer_reach;
    double* const window = window_;
    double* const candidates = candidates_;
    std::size_t below = below_, ordered = ordered_, in_window = in_window_, inner = inner_,
                in_candidates = in_candidates_;
    // Forced inline: the pass around them is large, and a call per residual
    // would put these counts in memory.
    const auto add = [&](double r) __attribute__((always_inline)) {
      const std::size_t at_or_above = r >= low;
      below += r < low;
      ordered += at_or_above;
      window[in_window] = r;
      in_window += at_or_above & std::size_t{r <= high};
      const double distance = std::abs(r - centre);
      const std::size_t is_inner = distance < inner_reach;
      inner += is_inner;
      candidates[in_candidates] = r;
      in_candidates += std::size_t{distance <= outer_reach} & (is_inner ^ 1);
    };
    // Two at a time the counts run per lane (a set lane is −1, so they are
    // taken away), joined when the pass ends.
    Lanes below_lanes{}, ordered_lanes{}, inner_lanes{};
    const auto add_pair = [&](Pair r, Lanes take) __attribute__((always_inline)) {
      const Lanes at_or_above = take & (r >= both(low));
      below_lanes -= take & (r < both(low));
      ordered_lanes -= at_or_above;
      const unsigned window_bits = lane_bits(at_or_above & (r <= both(high)));
      const Pair distance = magnitude(r - both(centre));
      const Lanes is_inner = take & (distance < both(inner_reach));
      inner_lanes -= is_inner;
      const unsigned candidate_bits = lane_bits(take & (distance <= both(outer_reach)) & ~is_inner);
      window[in_window] = r[0];
      in_window += window_bits & 1;
      window[in_window] = r[1];
      in_window += window_bits >> 1;
      candidates[in_candidates] = r[0];
      in_candidates += candidate_bits & 1;
      candidates[in_candidates] = r[1];
      in_candidates += candidate_bits >> 1;
    };
    pass(add, add_pair);
    below_ = below + static_cast<std::size_t>(below_lanes[0] + below_lanes[1]);
    ordered_ = ordered + static_cast<std::size_t>(ordered_lanes[0] + ordered_lanes[1]);
    in_window_ = in_window;
    inner_ = inner + static_cast<std::size_t>(inner_lanes[0] + inner_lanes[1]);
    in_candidates_ = in_candidates;
  }

  // The exact pair if the brackets held for these n residuals: the median
  // always, the MAD when its bracket held too (else none).
  struct Placed {
    double median;
    std::optional<double> mad;
  };
  std::optional<Placed> place(std::size_t n) {
    const std::size_t below = below_, ordered = ordered_;
    const std::size_t half = n / 2;
    if (!(below + ordered == n && below <= half && half < below + in_window_)) return std::nullopt;
    const double median = select(window_, in_window_, half - below);
    std::size_t lower = inner_, kept = 0;
    for (std::size_t i = 0; i < in_candidates_; ++i) {
      const double d = std::abs(candidates_[i] - median);
      lower += d < b_.dev_low;
      candidates_[kept] = d;
      kept += std::size_t{d >= b_.dev_low} & std::size_t{d <= b_.dev_high};
    }
    if (lower <= half && half < lower + kept) return Placed{median, select(candidates_, kept, half - lower)};
    return Placed{median, std::nullopt};
  }

 private:
  Brackets b_;
  double* window_;
  double* candidates_;
  std::size_t below_ = 0, ordered_ = 0, in_window_ = 0, inner_ = 0, in_candidates_ = 0;
};

// The exact pair once a gathering has seen all n residuals; where a bracket
// missed, the residuals are gone over again by `each` (see median_pair).
template <class EachResidual>
MedianPair finish_median_pair(std::size_t n, BracketGathering& gathering, EachResidual&& each,
                              MedianPairBuffers& buffers) {
  if (const std::optional<BracketGathering::Placed> placed = gathering.place(n)) {
    if (placed->mad) return {placed->median, *placed->mad};
    buffers.all.clear();
    each([&](double r) { buffers.all.push_back(std::abs(r - placed->median)); });
    return {placed->median, median_in_place(buffers.all)};
  }
  buffers.all.clear();
  each([&](double r) { buffers.all.push_back(r); });
  return median_pair_of_all(buffers.all);
}

}  // namespace median_detail

// `each(sink)` calls sink(r) for each of the n residuals (exactly n: the
// gathering has room for no more), the same values in the same order every
// time it is called (up to three times). `gather(gathering)` makes the
// gathering pass over the same residuals (BracketGathering::gather), in any
// order; the brackets come from brackets_from_sample or are none.
template <class Gather, class EachResidual>
MedianPair median_pair_gathered(std::size_t n, const std::optional<median_detail::Brackets>& brackets,
                                Gather&& gather, EachResidual&& each, MedianPairBuffers& buffers) {
  using namespace median_detail;
  if (brackets) {
    BracketGathering gathering(*brackets, n, buffers);
    gather(gathering);
    return finish_median_pair(n, gathering, each, buffers);
  }
  buffers.all.clear();
  each([&](double r) { buffers.all.push_back(r); });
  return median_pair_of_all(buffers.all);
}

// The same with the gathering pass made by `each` too, the brackets from the
// caller's sample in buffers.sample.
template <class EachResidual>
MedianPair median_pair(std::size_t n, EachResidual&& each, MedianPairBuffers& buffers) {
  const auto gather = [&](median_detail::BracketGathering& gathering) {
    gathering.gather([&](auto&& add, auto&&) { each(add); });
  };
  return median_pair_gathered(n, median_detail::brackets_from_sample(buffers.sample, buffers.deviations), gather, each,
                              buffers);
}

}  // namespace accuracy
