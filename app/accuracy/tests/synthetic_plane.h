#pragma once
// ROI frames of a flat target rendered from known intrinsics: whole
// millimetres as the camera sends them, seeded Gaussian noise, a fixed set of
// outlier pixels far behind the target, and optional holes of 0 and 65535.
// The benchmark renders its frames with the same code.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "app/accuracy/capture.h"
#include "base/json.h"

namespace accuracy::testing {

struct SyntheticPlane {
  double distance_mm = 1000;  // on the optical axis
  double tilt_deg = 0;        // rotation about the vertical axis
  double sigma_mm = 0;
  double outlier_share = 0;   // of the ROI's pixels, the same ones every frame
  double outlier_behind_mm = 800;
  bool holes = false;         // a 4×4 block of 0 top-left, one of 65535 top-right
  std::uint32_t seed = 7;
};

inline constexpr Intrinsics kIntrinsics{600, 600, 320, 200};

// The depth of the plane along the ray through (u, v): the plane through
// (0, 0, d) with normal (sin t, 0, cos t) meets the ray (x, y, 1) at
// d / (1 + tan t · x).
inline double plane_depth_at(const SyntheticPlane& plane, double u) {
  const double x = (u - kIntrinsics.cx) / kIntrinsics.fx;
  return plane.distance_mm / (1.0 + std::tan(plane.tilt_deg * std::numbers::pi / 180.0) * x);
}

class PlaneRenderer {
 public:
  PlaneRenderer(SyntheticPlane plane, RoiBox roi) : plane_(plane), roi_(roi), rng_(plane.seed) {
    outlier_.resize(roi.pixel_count());
    std::bernoulli_distribution pick(plane.outlier_share);
    for (auto& flag : outlier_) flag = pick(rng_);
  }

  std::uint64_t outliers() const {
    std::uint64_t n = 0;
    for (auto flag : outlier_) n += flag;
    return n;
  }

  std::vector<std::uint8_t> frame() {
    std::normal_distribution<double> noise(0.0, plane_.sigma_mm > 0 ? plane_.sigma_mm : 1.0);
    std::vector<std::uint8_t> bytes(2 * roi_.pixel_count());
    for (std::uint64_t k = 0; k < roi_.pixel_count(); ++k) {
      const std::uint32_t column = static_cast<std::uint32_t>(k % roi_.width);
      const std::uint32_t row = static_cast<std::uint32_t>(k / roi_.width);
      double z = plane_depth_at(plane_, pixel_center(roi_, k).u);
      if (outlier_[k]) z += plane_.outlier_behind_mm;
      if (plane_.sigma_mm > 0) z += noise(rng_);
      std::uint16_t sample = static_cast<std::uint16_t>(std::lround(std::clamp(z, 1.0, 65534.0)));
      if (plane_.holes && row < 4 && column < 4) sample = 0;
      if (plane_.holes && row < 4 && column + 4 >= roi_.width) sample = 0xFFFF;
      bytes[2 * k] = static_cast<std::uint8_t>(sample & 0xFF);
      bytes[2 * k + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
    return bytes;
  }

 private:
  SyntheticPlane plane_;
  RoiBox roi_;
  std::mt19937 rng_;
  std::vector<std::uint8_t> outlier_;
};

// A capture of `frames` rendered frames, evaluated as the probe does.
inline AccuracyCapture capture_of(const SyntheticPlane& plane, RoiBox roi, int frames, double baseline_mm = 0) {
  AccuracyCapture capture;
  capture.roi = roi;
  capture.intrinsics = kIntrinsics;
  capture.baseline_mm = baseline_mm;
  capture.baseline_valid = baseline_mm > 0;
  capture.pixels.resize(roi.pixel_count());
  PlaneRenderer renderer(plane, roi);
  FrameScratch scratch;
  for (int i = 0; i < frames; ++i) {
    const auto bytes = renderer.frame();
    evaluate_roi_frame(capture, bytes, scratch);
    capture.frames_captured += 1;
    capture.frames_used += 1;
  }
  capture.frames = static_cast<std::uint64_t>(frames);
  capture.duration_s = frames / 30.0;
  return capture;
}

// The aggregate points exactly as the report builds them.
inline std::vector<Point> aggregate_points(const AccuracyCapture& capture) {
  std::vector<Point> points;
  for (std::uint64_t k = 0; k < capture.pixels.size(); ++k) {
    if (capture.pixels[k].count == 0) continue;
    Point p = pixel_center(capture.roi, k);
    p.z = capture.pixels[k].sum / capture.pixels[k].count;
    points.push_back(p);
  }
  return points;
}

// A number of a report (or of one of its objects) by key.
inline double number(const base::json::Value& object, const char* key) { return object.at(key).get<double>(); }

}  // namespace accuracy::testing
