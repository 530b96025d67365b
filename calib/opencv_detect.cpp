/*
 * Finds the inner corners of a cols x rows chessboard in one 8-bit grey picture. It first tries
 * OpenCV's classic detector with sub-pixel refinement and, when that finds nothing, the
 * sector-based detector. It then checks the corner count and widens the points to double. All
 * OpenCV work runs inside opencv_call, so a thrown exception comes back as a ChessboardNotDetected
 * with zero dimensions. The batch form runs the single-picture detector on each picture in
 * parallel with default options.
 */
#include "calib/opencv_detect.h"

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "base/result.h"
#include "calib/opencv_error.h"
#include "calib/parallel.h"

namespace calib {

namespace {

constexpr int kClassicFlags = cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FILTER_QUADS;
constexpr int kSectorFlags = cv::CALIB_CB_NORMALIZE_IMAGE;

CalibError opencv_failure(const std::string& text) {
  return ChessboardNotDetected{0, 0, fmt::format("OpenCV call failed: {}", text)};
}

}  // namespace

std::expected<BoardCorners, CalibError> detect_chessboard_opencv(const GrayImage& image, std::uint32_t cols,
                                                                 std::uint32_t rows, DetectOptions options) {
  LQ_INVARIANT(image.pixels.size() == std::size_t{image.width} * image.height);
  // A null seam falls back to refine_half_window; the batch form passes default options, so it
  // always uses it.
  auto half_window = options.half_window != nullptr ? options.half_window : refine_half_window;
  auto found = opencv_call([&]() -> std::vector<cv::Point2f> {
    // The detector only reads the picture, so it wraps our bytes unchanged.
    const cv::Mat picture(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC1,
                          const_cast<std::uint8_t*>(image.pixels.data()));
    const cv::Size pattern(static_cast<int>(cols), static_cast<int>(rows));
    std::vector<cv::Point2f> corners;
    if (cv::findChessboardCorners(picture, pattern, corners, kClassicFlags)) {
      std::vector<Point2> wide(corners.size());
      for (std::size_t i = 0; i < corners.size(); ++i) wide[i] = {corners[i].x, corners[i].y};
      // The refinement window follows the board's scale: the median distance between neighbouring
      // detected corners, together with their count, picks the half size h for cornerSubPix.
      // cornerSubPix stops after 60 iterations or when a corner moves less than 0.001 px.
      const int h = half_window(median_nearest_neighbour_spacing(wide), corners.size());
      cv::cornerSubPix(picture, corners, cv::Size(h, h), cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 60, 0.001));
      return corners;
    }
    // An empty vector is the only "not found" signal that leaves the lambda, so whatever a failed
    // detector left in it is dropped before the next pass.
    corners.clear();
    if (cv::findChessboardCornersSB(picture, pattern, corners, kSectorFlags)) return corners;
    corners.clear();
    return corners;
  });
  if (!found) return std::unexpected(opencv_failure(found.error()));
  if (found->empty())
    return std::unexpected(ChessboardNotDetected{
        cols, rows, "Neither OpenCV pass (findChessboardCorners / findChessboardCornersSB) found a complete chessboard"});
  if (found->size() != std::size_t{cols} * rows)
    return std::unexpected(ChessboardNotDetected{
        cols, rows, fmt::format("OpenCV returned {} corners, which does not match the chessboard pattern", found->size())});
  BoardCorners result{{}, cols, rows};
  result.corners.reserve(found->size());
  for (const auto& c : *found) result.corners.push_back({static_cast<double>(c.x), static_cast<double>(c.y)});
  return result;
}

std::vector<std::expected<BoardCorners, CalibError>> detect_chessboards_opencv(std::span<const GrayImage* const> images,
                                                                               std::uint32_t cols, std::uint32_t rows,
                                                                               unsigned threads) {
  // Each slot starts as a placeholder error and is overwritten by the worker for its index;
  // workers touch only their own slot, so the input order is kept without locking.
  std::vector<std::expected<BoardCorners, CalibError>> results(images.size(),
                                                               std::unexpected(CalibError{InvalidGrayscaleSize{}}));
  run_parallel(images.size(), threads,
               [&](std::size_t i) { results[i] = detect_chessboard_opencv(*images[i], cols, rows); });
  return results;
}

}  // namespace calib
