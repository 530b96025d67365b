#pragma once
// What the accuracy probe collects over one capture: per ROI pixel the
// running sums of its depth, per evaluated frame four figures. The report is
// computed from this alone.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/accuracy/plane_fit.h"

namespace accuracy {

// ROI pixel k runs row by row: k = row × width + column.
struct RoiBox {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  std::uint64_t pixel_count() const { return std::uint64_t{width} * height; }
};

struct PixelSums {
  std::uint32_t count = 0;  // measured samples
  double sum = 0;
  double sum_squares = 0;
};

struct AccuracyCapture {
  RoiBox roi;
  double current_distance_mm = 0;
  bool current_distance_valid = false;  // given and greater than 0
  double baseline_mm = 0;
  bool baseline_valid = false;
  std::string baseline_source;
  Intrinsics intrinsics;
  std::uint64_t frames = 0;  // requested
  std::uint64_t warmup_frames = 0;
  std::uint64_t frames_captured = 0;
  std::uint64_t frames_used = 0;
  double duration_s = 0;
  // Sized when the first ROI frame arrives (then width × height entries).
  std::vector<PixelSums> pixels;
  std::vector<double> fill_ratios;
  std::vector<double> mean_depths_mm;
  std::vector<double> planarity_mm;  // frames whose fit gave a plane
  std::vector<double> disparity_px;  // frames whose disparity RMS is valid
  std::optional<std::string> stop_reason;
};

// The centre of ROI pixel k as column and row of the full depth frame.
inline Point pixel_center(const RoiBox& roi, std::uint64_t k) {
  return Point{static_cast<double>(k % roi.width) + roi.left + 0.5,
               static_cast<double>(k / roi.width) + roi.top + 0.5, 0};
}

// The working memory of one frame's fit (the inlier mask per ROI pixel and
// the median buffers), kept from frame to frame so a capture allocates it
// once.
struct FrameScratch {
  std::vector<std::uint8_t> inliers;
  MedianPairBuffers selection;
};

// Adds one ROI frame (height rows of width little-endian u16 millimetres) to
// the capture: the pixel sums, the frame's fill and mean depth, and its plane
// (2 passes, k = 3) with its planarity and disparity RMS. 0 and 65535 are no
// measurement. The caller has checked the length and sized `pixels`.
void evaluate_roi_frame(AccuracyCapture& capture, std::span<const std::uint8_t> frame, FrameScratch& scratch);

}  // namespace accuracy
