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

#include "app/accuracy/robust_fit.h"

namespace accuracy {
namespace {

// Both ends of the range mean "no measurement": 65535 taken as 65.5 m would
// drag the fill, the drift and the noise figures far off.
bool measured(std::uint16_t sample) { return static_cast<std::uint16_t>(sample - 1) < 0xFFFE; }

// 1/z for every sample value, the same doubles the division gives: the fit
// reads the inverse depth of each pixel up to five times a frame.
const double* inverse_depths() {
  static const std::array<double, 65536> table = [] {
    std::array<double, 65536> out{};
    for (std::size_t z = 1; z < out.size(); ++z) out[z] = 1.0 / static_cast<double>(z);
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

// Two doubles in one SSE2 register (or whatever the target offers), and a
// lane mask of all ones or all zeros per lane as comparisons give it.
using Pair = double __attribute__((vector_size(16)));
using Lanes = std::int64_t __attribute__((vector_size(16)));
constexpr double kLargest = std::numeric_limits<double>::max();
// All bits but the sign: a lane's magnitude.
constexpr Lanes kMagnitude = {0x7FFF'FFFF'FFFF'FFFF, 0x7FFF'FFFF'FFFF'FFFF};

// The lanes of x where keep is set, 0 elsewhere.
Pair kept(Lanes keep, Pair x) { return std::bit_cast<Pair>(std::bit_cast<Lanes>(x) & keep); }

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

  // The residual sums of the generic pass, two pixels at a time: each lane
  // works out the same p, r and d as the point-by-point pass, only the
  // running sums are split over the two lanes and joined at the end.
  ResidualSums residual_sums(const Plane& plane, const std::uint8_t* mask) const {
    const double* inverse = inverse_depths();
    const Pair a = {plane.a, plane.a}, c = {plane.c, plane.c};
    const Pair one = {1.0, 1.0}, largest = {kLargest, kLargest};
    Pair n = {}, inverse_sq = {}, scaled_sq = {};
    // `second` says the pair has its second pixel: an odd row's last pair
    // has not, and its lane is left unmarked.
    const auto add_pair = [&](std::size_t k, Pair u, Pair bv, bool second) {
      const std::uint16_t z0 = sample_at(bytes_, k), z1 = second ? sample_at(bytes_, k + 1) : 0;
      const Pair z = {static_cast<double>(z0), static_cast<double>(z1)};
      const Pair w = {inverse[z0], inverse[z1]};
      const Lanes marked = {-static_cast<std::int64_t>(mask[k] != 0),
                            -static_cast<std::int64_t>(second && mask[k + 1] != 0)};
      const Pair p = (bv + a * u) + c;
      const Lanes keep = marked & (p > 0) & (p <= largest);
      const Pair r = w - p;
      const Pair d = z * p - one;
      n += kept(keep, one);
      inverse_sq += kept(keep, r * r);
      scaled_sq += kept(keep, d * d);
    };
    for (std::uint32_t row = 0; row < roi_.height; ++row) {
      const double v = static_cast<double>(row) + roi_.top + 0.5;
      const Pair bv = {plane.b * v, plane.b * v};
      Pair u = {roi_.left + 0.5, roi_.left + 1.5};
      const std::size_t row_start = std::size_t{row} * roi_.width;
      std::uint32_t column = 0;
      for (; column + 1 < roi_.width; column += 2, u += Pair{2.0, 2.0}) add_pair(row_start + column, u, bv, true);
      if (column < roi_.width) add_pair(row_start + column, u, bv, false);
    }
    return {n[0] + n[1], inverse_sq[0] + inverse_sq[1], scaled_sq[0] + scaled_sq[1]};
  }

  // The judging of robust_plane, two pixels at a time: each lane works out
  // the residual and verdict the point-by-point judging does, only a row's
  // running sums are split over the two lanes and joined when it ends.
  PlaneMoments judge(const Plane& plane, double median, double limit, std::uint8_t* mask, double origin_u,
                     double origin_v) const {
    const double* inverse = inverse_depths();
    const Pair a = {plane.a, plane.a}, c = {plane.c, plane.c};
    const Pair centre = {median, median}, reach = {limit, limit}, origin = {origin_u, origin_u};
    const Pair one = {1.0, 1.0};
    PlaneMoments m{.origin_u = origin_u, .origin_v = origin_v};
    Pair rn, rsu, rsuu, rsw, rsuw;
    const auto judge_pair = [&](std::size_t k, Pair u, Pair bv, bool second) {
      const std::uint16_t z0 = sample_at(bytes_, k), z1 = second ? sample_at(bytes_, k + 1) : 0;
      const Pair w = {inverse[z0], inverse[z1]};
      const Pair r = w - ((a * u + bv) + c);
      const Pair off = r - centre;
      const Pair distance = std::bit_cast<Pair>(std::bit_cast<Lanes>(off) & kMagnitude);
      const Lanes in = Lanes{-std::int64_t{measured(z0)}, -std::int64_t{measured(z1)}} & (distance <= reach);
      // Only measured pixels are judged; the others stay unmarked.
      mask[k] = static_cast<std::uint8_t>(in[0] & 1);
      if (second) mask[k + 1] = static_cast<std::uint8_t>(in[1] & 1);
      const Pair du = u - origin;
      rn += kept(in, one);
      rsu += kept(in, du);
      rsuu += kept(in, du * du);
      rsw += kept(in, w);
      rsuw += kept(in, du * w);
    };
    for (std::uint32_t row = 0; row < roi_.height; ++row) {
      const double v = static_cast<double>(row) + roi_.top + 0.5;
      const Pair bv = {plane.b * v, plane.b * v};
      Pair u = {roi_.left + 0.5, roi_.left + 1.5};
      rn = rsu = rsuu = rsw = rsuw = Pair{};
      const std::size_t row_start = std::size_t{row} * roi_.width;
      std::uint32_t column = 0;
      for (; column + 1 < roi_.width; column += 2, u += Pair{2.0, 2.0}) judge_pair(row_start + column, u, bv, true);
      if (column < roi_.width) judge_pair(row_start + column, u, bv, false);
      fold_row(m, v - origin_v,
               {rn[0] + rn[1], rsu[0] + rsu[1], rsuu[0] + rsuu[1], rsw[0] + rsw[1], rsuw[0] + rsuw[1]});
    }
    return m;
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
  // One pass for the pixel sums, the frame's fill and depth, the inlier mask
  // (every measured pixel) and the first fit's sums, about the ROI's centre.
  std::uint64_t valid = 0;
  double depth_sum = 0;
  const PlaneMoments first =
      gather_moments(roi.left + roi.width / 2.0, roi.top + roi.height / 2.0, [&](auto&& add) {
        std::uint64_t k = 0;
        for (std::uint32_t row = 0; row < roi.height; ++row) {
          const double v = static_cast<double>(row) + roi.top + 0.5;
          const double left = roi.left + 0.5;
          for (std::uint32_t column = 0; column < roi.width; ++column, ++k) {
            const std::uint16_t sample = sample_at(frame.data(), k);
            inliers[k] = measured(sample);
            if (!inliers[k]) continue;
            const double z = sample;
            PixelSums& sums = capture.pixels[k];
            sums.count += 1;
            sums.sum += z;
            sums.sum_squares += z * z;
            add(left + column, v, inverse[sample]);
            depth_sum += z;
            valid += 1;
          }
        }
      });
  capture.fill_ratios.push_back(static_cast<double>(valid) / static_cast<double>(pixels));
  capture.mean_depths_mm.push_back(valid == 0 ? 0.0 : depth_sum / static_cast<double>(valid));
  // Fewer than four points make no plane.
  if (valid < 4) return;
  const RoiSamples source(frame, roi);
  const std::optional<Plane> plane = robust_plane(source, first, 2, 3.0, inliers, scratch.selection);
  if (!plane) return;
  const ResidualStats stats = residual_stats(source, *plane, inliers.data(), capture.baseline_mm, capture.intrinsics,
                                             capture.baseline_valid);
  capture.planarity_mm.push_back(stats.planarity_rms_mm);
  if (stats.disparity_valid) capture.disparity_px.push_back(stats.disparity_rms_px);
}

}  // namespace accuracy
