// The accuracy probe's per-frame work, which runs on every evaluated frame
// inside the capture loop: accumulation, the 2-pass robust fit and the
// residual statistics of a noisy tilted plane. Beside it in the same run: one
// plain pass over the same samples (the floor any evaluation pays), the two
// medians of one fit pass by nth_element, by the bracketing pass the fit uses
// and by a full sort, and the 3-pass fit over the aggregate points at the end. A full 1280 × 800 ROI should
// stay within the 33 ms frame period at 30 fps on one core.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "app/accuracy/capture.h"
#include "app/accuracy/median_pair.h"
#include "app/accuracy/plane_fit.h"
#include "app/accuracy/tests/synthetic_plane.h"

namespace {

using accuracy::testing::PlaneRenderer;
using accuracy::testing::SyntheticPlane;

constexpr SyntheticPlane kScene{.distance_mm = 1500, .tilt_deg = 25, .sigma_mm = 2, .outlier_share = 0.01};

accuracy::RoiBox roi_of(const benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  // Centred in a 1280 × 800 frame.
  return accuracy::RoiBox{(1280 - width) / 2, (800 - height) / 2, width, height};
}

void BM_EvaluateFrame(benchmark::State& state) {
  const accuracy::RoiBox roi = roi_of(state);
  accuracy::AccuracyCapture capture;
  capture.roi = roi;
  capture.intrinsics = accuracy::testing::kIntrinsics;
  capture.baseline_mm = 50;
  capture.baseline_valid = true;
  capture.pixels.resize(roi.pixel_count());
  PlaneRenderer renderer(kScene, roi);
  const std::vector<std::uint8_t> frame = renderer.frame();
  accuracy::FrameScratch scratch;
  // The first frame of a capture faults its buffers in; the steady state of
  // the frames after it is what keeps pace or not.
  accuracy::evaluate_roi_frame(capture, frame, scratch);
  for (auto _ : state) {
    accuracy::evaluate_roi_frame(capture, frame, scratch);
    benchmark::DoNotOptimize(capture.planarity_mm.back());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(roi.pixel_count()));
}

// Decodes every sample and sums it: what any evaluation must at least do.
void BM_PlainPass(benchmark::State& state) {
  const accuracy::RoiBox roi = roi_of(state);
  PlaneRenderer renderer(kScene, roi);
  const std::vector<std::uint8_t> frame = renderer.frame();
  for (auto _ : state) {
    double sum = 0;
    for (std::size_t k = 0; k < roi.pixel_count(); ++k) sum += frame[2 * k] | (frame[2 * k + 1] << 8);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(roi.pixel_count()));
}

// The residuals of one fit pass: a median, then the median of the absolute
// deviations from it.
std::vector<double> residuals_of(const accuracy::RoiBox& roi) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 1e-6);
  std::vector<double> residuals(roi.pixel_count());
  for (double& r : residuals) r = noise(rng);
  return residuals;
}

void BM_MedianPairNthElement(benchmark::State& state) {
  const std::vector<double> residuals = residuals_of(roi_of(state));
  std::vector<double> work;
  for (auto _ : state) {
    work = residuals;
    const double med = accuracy::median_in_place(work);
    for (double& r : work) r = std::abs(r - med);
    benchmark::DoNotOptimize(accuracy::median_in_place(work));
  }
}

// The same pair as the fit now places it: a strided sample brackets both
// medians, one pass gathers what falls inside, only that is ordered.
void BM_MedianPairBracketed(benchmark::State& state) {
  const std::vector<double> residuals = residuals_of(roi_of(state));
  accuracy::MedianPairBuffers buffers;
  const auto each = [&](auto&& sink) {
    for (double r : residuals) sink(r);
  };
  for (auto _ : state) {
    buffers.sample.clear();
    const std::size_t stride = accuracy::sample_stride(residuals.size());
    for (std::size_t i = stride / 2; i < residuals.size(); i += stride) buffers.sample.push_back(residuals[i]);
    benchmark::DoNotOptimize(accuracy::median_pair(residuals.size(), each, buffers).mad);
  }
}

void BM_MedianPairFullSort(benchmark::State& state) {
  const std::vector<double> residuals = residuals_of(roi_of(state));
  std::vector<double> work;
  for (auto _ : state) {
    work = residuals;
    std::sort(work.begin(), work.end());
    const double med = work[work.size() / 2];
    for (double& r : work) r = std::abs(r - med);
    std::sort(work.begin(), work.end());
    benchmark::DoNotOptimize(work[work.size() / 2]);
  }
}

void BM_AggregateFit(benchmark::State& state) {
  const accuracy::RoiBox roi = roi_of(state);
  const accuracy::AccuracyCapture capture = accuracy::testing::capture_of(kScene, roi, 5, 50);
  std::vector<accuracy::Point> points;
  for (std::uint64_t k = 0; k < capture.pixels.size(); ++k) {
    if (capture.pixels[k].count == 0) continue;
    accuracy::Point p = accuracy::pixel_center(roi, k);
    p.z = capture.pixels[k].sum / capture.pixels[k].count;
    points.push_back(p);
  }
  for (auto _ : state) benchmark::DoNotOptimize(accuracy::fit_plane_robust(points, 3, 3.0).present);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({200, 200})->Args({640, 400})->Args({1280, 800})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_EvaluateFrame)->Apply(Sizes);
BENCHMARK(BM_PlainPass)->Apply(Sizes);
BENCHMARK(BM_MedianPairNthElement)->Apply(Sizes);
BENCHMARK(BM_MedianPairBracketed)->Apply(Sizes);
BENCHMARK(BM_MedianPairFullSort)->Apply(Sizes);
BENCHMARK(BM_AggregateFit)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
