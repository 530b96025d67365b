#include "app/accuracy/capture.h"

namespace accuracy {

void evaluate_roi_frame(AccuracyCapture& capture, std::span<const std::uint8_t> frame, FrameScratch& scratch) {
  const RoiBox& roi = capture.roi;
  const std::uint64_t pixels = roi.pixel_count();
  std::vector<Point>& points = scratch.points;
  points.clear();
  double depth_sum = 0;
  // Row by row: the pixel centres follow without a division per pixel.
  std::uint64_t k = 0;
  for (std::uint32_t row = 0; row < roi.height; ++row) {
    const double v = static_cast<double>(row) + roi.top + 0.5;
    for (std::uint32_t column = 0; column < roi.width; ++column, ++k) {
      const std::uint16_t sample = static_cast<std::uint16_t>(frame[2 * k] | (frame[2 * k + 1] << 8));
      // Both ends of the range mean "no measurement": 65535 taken as 65.5 m
      // would drag the fill, the drift and the noise figures far off.
      if (sample == 0 || sample == 0xFFFF) continue;
      const double z = sample;
      PixelSums& sums = capture.pixels[k];
      sums.count += 1;
      sums.sum += z;
      sums.sum_squares += z * z;
      points.push_back(Point{static_cast<double>(column) + roi.left + 0.5, v, z});
      depth_sum += z;
    }
  }
  const double valid = static_cast<double>(points.size());
  capture.fill_ratios.push_back(valid / static_cast<double>(pixels));
  capture.mean_depths_mm.push_back(points.empty() ? 0.0 : depth_sum / valid);
  PlaneFit plane = fit_plane_robust(points, 2, 3.0, scratch.fit);
  if (plane.present) {
    const ResidualStats stats = plane_residual_stats(plane, points, plane.inliers, capture.baseline_mm,
                                                     capture.intrinsics, capture.baseline_valid);
    capture.planarity_mm.push_back(stats.planarity_rms_mm);
    if (stats.disparity_valid) capture.disparity_px.push_back(stats.disparity_rms_px);
  }
  scratch.fit.inliers = std::move(plane.inliers);
}

}  // namespace accuracy
