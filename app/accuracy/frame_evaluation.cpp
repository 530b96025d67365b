// The first pass carries several independent running sums. GCC's
// straight-line vectorizer packs pairs of them into one register and then
// shuffles them apart again on every point, which made it a third slower.
// The judging and the residual sums instead go two pixels at a time, one
// per lane, written out as such below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-slp-vectorize")
#endif

#include "app/accuracy/capture.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/accuracy/lanes.h"
#include "app/accuracy/robust_fit.h"

namespace accuracy {
namespace {

// Both ends of the range mean "no measurement": 65535 taken as 65.5 m would
// drag the fill, the drift and the noise figures far off.
bool measured(std::uint16_t sample) { return static_cast<std::uint16_t>(sample - 1) < 0xFFFE; }

// 1/z for every measured sample value, the same doubles the division gives:
// the fit reads the inverse depth of each pixel up to five times a frame.
// The two values that are no measurement read 0, so a lane's inverse depth
// alone says whether it holds a measurement.
const double* inverse_depths() {
  static const std::array<double, 65536> table = [] {
    std::array<double, 65536> out{};
    for (std::size_t z = 1; z + 1 < out.size(); ++z) out[z] = 1.0 / static_cast<double>(z);
    return out;
  }();
  return table.data();
}

// Little-endian samples: one load where the host is little-endian too.
std::uint16_t sample_at(const std::uint8_t* bytes, std::size_t k) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint16_t sample;
    std::memcpy(&sample, bytes + 2 * k, sizeof sample);
    return sample;
  } else {
    return static_cast<std::uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  }
}

constexpr double kLargest = std::numeric_limits<double>::max();

// A lane set where its inverse depth is that of a measurement.
Lanes measured_lanes(Pair inverse_depth) { return inverse_depth > both(0.0); }

// A lane set where its mask byte is; a pair without its second pixel has
// `second` false and that lane unset. Made by a comparison like the lanes
// it is joined with, so that the joining stays in the vector register.
template <class Second>
Lanes marked_lanes(const std::uint8_t* mask, std::size_t k, Second second) {
  const Pair marks = {static_cast<double>(mask[k]), second ? static_cast<double>(mask[k + 1]) : 0.0};
  return marks > both(0.0);
}

// The running sums of one row's points for the next fit, two pixels at a
// time, split over the lanes until the row ends.
struct PairRowSums {
  Pair n{}, su{}, suu{}, sw{}, suw{};

  void add(Lanes in, Pair du, Pair w) {
    n += kept(in, both(1.0));
    su += kept(in, du);
    suu += kept(in, du * du);
    sw += kept(in, w);
    suw += kept(in, du * w);
  }
  RowSums joined() const { return {n[0] + n[1], su[0] + su[1], suu[0] + suu[1], sw[0] + sw[1], suw[0] + suw[1]}; }
};

// The measured pixels of one ROI frame, read where they lie instead of
// copied out as points: a point's mask index is its ROI pixel index, and
// its centre follows from the row and column.
class RoiSamples {
 public:
  RoiSamples(std::span<const std::uint8_t> frame, const RoiBox& roi) : bytes_(frame.data()), roi_(roi) {}

  template <class F>
  void each_point(F&& f) const {
    const double* inverse = inverse_depths();
    std::size_t k = 0;
    for (std::uint32_t row = 0; row < roi_.height; ++row) {
      const double v = static_cast<double>(row) + roi_.top + 0.5;
      const double left = roi_.left + 0.5;  // whole numbers and halves: every sum exact
      for (std::uint32_t column = 0; column < roi_.width; ++column, ++k) {
        const std::uint16_t z = sample_at(bytes_, k);
        if (measured(z)) f(k, left + column, v, static_cast<double>(z), inverse[z], true);
      }
    }
  }

  // The mask marks measured pixels only (the frame's first pass starts it as
  // the measured ones and the fit only ever clears or rewrites measured
  // ones), so a marked pixel needs no second look at its sample.
  template <class F>
  void each_marked(const std::uint8_t* mask, F&& f) const {
    const double* inverse = inverse_depths();
    std::size_t k = 0;
    for (std::uint32_t row = 0; row < roi_.height; ++row) {
      const double v = static_cast<double>(row) + roi_.top + 0.5;
      const double left = roi_.left + 0.5;
      for (std::uint32_t column = 0; column < roi_.width; ++column, ++k) {
        if (!mask[k]) continue;
        const std::uint16_t z = sample_at(bytes_, k);
        f(k, left + column, v, static_cast<double>(z), inverse[z], true);
      }
    }
  }

  // Every row's pixels two at a time: f(k, u, v, second) for the pair at
  // mask index k, u the pair's column centres and v the row's centre; an
  // odd row's last pair has no second pixel (second is then a false
  // constant, else a true one). row_done(v) after each row.
  template <class F, class RowDone>
  void each_pair(F&& f, RowDone&& row_done) const {
    for (std::uint32_t row = 0; row < roi_.height; ++row) {
      const double v = static_cast<double>(row) + roi_.top + 0.5;
      Pair u = {roi_.left + 0.5, roi_.left + 1.5};
      const std::size_t row_start = std::size_t{row} * roi_.width;
      std::uint32_t column = 0;
      for (; column + 1 < roi_.width; column += 2, u += both(2.0)) f(row_start + column, u, v, std::true_type{});
      if (column < roi_.width) f(row_start + column, u, v, std::false_type{});
      row_done(v);
    }
  }

  // The samples of a pair, 0 for a missing second pixel.
  template <class Second>
  std::array<std::uint16_t, 2> samples(std::size_t k, Second second) const {
    return {sample_at(bytes_, k), second ? sample_at(bytes_, k + 1) : std::uint16_t{0}};
  }

  // The residual sums of the generic pass, two pixels at a time: each lane
  // works out the same p, r and d as the point-by-point pass, only the
  // running sums are split over the two lanes and joined at the end.
  ResidualSums residual_sums(const Plane& plane, const std::uint8_t* mask) const {
    const double* inverse = inverse_depths();
    const Pair a = both(plane.a), b = both(plane.b), c = both(plane.c);
    Pair n = {}, inverse_sq = {}, scaled_sq = {};
    each_pair(
        [&](std::size_t k, Pair u, double v, auto second) {
          const auto [z0, z1] = samples(k, second);
          const Pair z = {static_cast<double>(z0), static_cast<double>(z1)};
          const Pair w = {inverse[z0], inverse[z1]};
          const Pair p = (b * v + a * u) + c;
          const Lanes keep = marked_lanes(mask, k, second) & (p > 0) & (p <= both(kLargest));
          const Pair r = w - p;
          const Pair d = z * p - both(1.0);
          n += kept(keep, both(1.0));
          inverse_sq += kept(keep, r * r);
          scaled_sq += kept(keep, d * d);
        },
        [](double) {});
    return {n[0] + n[1], inverse_sq[0] + inverse_sq[1], scaled_sq[0] + scaled_sq[1]};
  }

  // The judging of robust_plane, two pixels at a time: each lane works out
  // the residual and verdict the point-by-point judging does, only a row's
  // running sums are split over the two lanes and joined when it ends.
  PlaneMoments judge(const Plane& plane, double median, double limit, std::uint8_t* mask, double origin_u,
                     double origin_v) const {
    const double* inverse = inverse_depths();
    const Pair a = both(plane.a), c = both(plane.c);
    PlaneMoments m{.origin_u = origin_u, .origin_v = origin_v};
    PairRowSums row;
    each_pair(
        [&](std::size_t k, Pair u, double v, auto second) {
          const auto [z0, z1] = samples(k, second);
          const Pair w = {inverse[z0], inverse[z1]};
          const Pair r = w - ((a * u + both(plane.b * v)) + c);
          const Lanes in = measured_lanes(w) & (magnitude(r - both(median)) <= both(limit));
          // Only measured pixels are judged; the others stay unmarked.
          const unsigned in_bits = lane_bits(in);
          mask[k] = static_cast<std::uint8_t>(in_bits & 1);
          if constexpr (second) mask[k + 1] = static_cast<std::uint8_t>(in_bits >> 1);
          row.add(in, u - both(origin_u), w);
        },
        [&](double v) {
          fold_row(m, v - origin_v, row.joined());
          row = {};
        });
    return m;
  }

  // The gathering pass of the median pair, two pixels at a time: the
  // residuals of the marked pixels, each lane's the same double as
  // robust_plane's w − (a·u + b·v + c).
  void gather_residuals(const Plane& plane, const std::uint8_t* mask,
                        median_detail::BracketGathering& gathering) const {
    const double* inverse = inverse_depths();
    const Pair a = both(plane.a), c = both(plane.c);
    gathering.gather([&](auto&&, auto&& add_pair) {
      each_pair(
          [&](std::size_t k, Pair u, double v, auto second) {
            const auto [z0, z1] = samples(k, second);
            const Pair w = {inverse[z0], inverse[z1]};
            add_pair(w - ((a * u + both(plane.b * v)) + c), marked_lanes(mask, k, second));
          },
          [](double) {});
    });
  }

  template <class F>
  void each_sampled(std::size_t stride, F&& f) const {
    const double* inverse = inverse_depths();
    for (std::size_t k = stride / 2; k < roi_.pixel_count(); k += stride) {
      const std::uint16_t z = sample_at(bytes_, k);
      if (!measured(z)) continue;
      const Point centre = pixel_center(roi_, k);
      f(k, centre.u, centre.v, static_cast<double>(z), inverse[z], true);
    }
  }

 private:
  const std::uint8_t* bytes_;
  RoiBox roi_;
};

}  // namespace

void evaluate_roi_frame(AccuracyCapture& capture, std::span<const std::uint8_t> frame, FrameScratch& scratch) {
  const RoiBox& roi = capture.roi;
  const std::uint64_t pixels = roi.pixel_count();
  std::vector<std::uint8_t>& inliers = scratch.inliers;
  inliers.resize(pixels);
  const double* inverse = inverse_depths();
  const RoiSamples source(frame, roi);
  // One pass for the pixel sums, the frame's fill and depth, the inlier mask
  // (every measured pixel) and the first fit's sums, about the ROI's centre.
  PixelSums* const sums = capture.pixels.data();
  std::uint8_t* const mask = inliers.data();
  std::uint64_t valid = 0, depth_total = 0;
  const auto add_sample = [&](std::size_t k, std::uint16_t sample) {
    const bool taken = measured(sample);
    mask[k] = taken;
    // Without a branch: an unmeasured pixel adds 0 to sums that start at 0,
    // which leaves them as they were.
    const std::uint16_t depth = taken ? sample : 0;
    const double z = depth;
    sums[k].count += taken;
    sums[k].sum += z;
    sums[k].sum_squares += z * z;
    valid += taken;
    // Whole millimetres: the total is exact in any order.
    depth_total += depth;
  };
  PlaneMoments first{.origin_u = roi.left + roi.width / 2.0, .origin_v = roi.top + roi.height / 2.0};
  PairRowSums row;
  source.each_pair(
      [&](std::size_t k, Pair u, double, auto second) {
        const auto [z0, z1] = source.samples(k, second);
        add_sample(k, z0);
        if constexpr (second) add_sample(k + 1, z1);
        const Pair w = {inverse[z0], inverse[z1]};
        row.add(measured_lanes(w), u - both(first.origin_u), w);
      },
      [&](double v) {
        fold_row(first, v - first.origin_v, row.joined());
        row = {};
      });
  capture.fill_ratios.push_back(static_cast<double>(valid) / static_cast<double>(pixels));
  capture.mean_depths_mm.push_back(valid == 0 ? 0.0 : static_cast<double>(depth_total) / static_cast<double>(valid));
  // Fewer than four points make no plane.
  if (valid < 4) return;
  const std::optional<Plane> plane = robust_plane(source, first, 2, 3.0, inliers, scratch.selection);
  if (!plane) return;
  const ResidualStats stats = residual_stats(source, *plane, inliers.data(), capture.baseline_mm, capture.intrinsics,
                                             capture.baseline_valid);
  capture.planarity_mm.push_back(stats.planarity_rms_mm);
  if (stats.disparity_valid) capture.disparity_px.push_back(stats.disparity_rms_px);
}

}  // namespace accuracy
