#pragma once
// A chessboard seen by a fisheye stereo rig with known intrinsics,
// distortion, rotation and baseline: left and right 8-bit pictures and the
// true corner positions, for tests and benchmarks that check a recovered rig
// against the one that made the pictures. Test utility only.
//
// The camera model is OpenCV's fisheye model without skew: a point (X, Y, Z)
// in camera coordinates has a = X/Z, b = Y/Z, r = |(a, b)|, theta = atan(r),
// theta_d = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8),
// u = fx a theta_d / r + cx, v = fy b theta_d / r + cy.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "calib/corners.h"
#include "calib/image.h"
#include "calib/solve.h"

namespace calib::testing {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<double, 9>;  // row-major

Mat3 rotation_from_vector(const Vec3& rvec);  // Rodrigues
Mat3 multiply(const Mat3& a, const Mat3& b);
Vec3 multiply(const Mat3& m, const Vec3& v);
Vec3 add(const Vec3& a, const Vec3& b);
double rotation_angle_between(const Mat3& a, const Mat3& b);  // radians

struct FisheyeCamera {
  double fx = 0, fy = 0, cx = 0, cy = 0;
  std::array<double, 4> k{};
};

// Point in camera coordinates to pixel; none behind the camera.
std::optional<Point2> project_fisheye(const FisheyeCamera& camera, const Vec3& point);

// Pixel to the direction (a, b, 1) of its ray; none beyond 90 degrees.
std::optional<Vec3> unproject_fisheye(const FisheyeCamera& camera, double u, double v);

// Right camera coordinates = R * left camera coordinates + T (millimetres).
struct StereoRig {
  FisheyeCamera left, right;
  Mat3 R{};
  Vec3 T{};
  std::uint32_t width = 0, height = 0;
};

// A rig like the camera's: 50 mm baseline, wide fisheye optics, small
// mounting errors. Picture size scales the intrinsics.
StereoRig reference_rig(std::uint32_t width = 1280, std::uint32_t height = 800);

struct BoardSpec {
  std::uint32_t cols = 9, rows = 6;  // inner corners
  double spacing = 30;               // millimetres
  double border_squares = 1.5;       // white quiet zone around the squares
};

// Board coordinates to left-camera coordinates: X = R Xb + t.
struct BoardPose {
  Mat3 R{};
  Vec3 t{};
};

struct RenderOptions {
  int supersample = 4;       // samples per pixel side
  double blur_sigma = 0;     // Gaussian blur in pixels, 0 for none
  double noise_sigma = 0;    // additive Gaussian noise in grey levels
  std::uint32_t seed = 1;
  std::uint8_t black = 25, white = 225, background = 120;
};

// Slight optical blur and sensor noise, as the camera's pictures have.
RenderOptions camera_like_render();

struct RenderedView {
  GrayImage image;
  std::vector<Point2> corners;  // truth, board order: row by row, cols per row
  bool corners_inside = false;  // every corner at least 4 px inside the picture
};

struct RenderedPair {
  RenderedView left, right;
};

RenderedView render_view(const FisheyeCamera& camera, std::uint32_t width, std::uint32_t height, const BoardPose& pose,
                         const BoardSpec& board, const RenderOptions& options);
RenderedPair render_pair(const StereoRig& rig, const BoardPose& pose, const BoardSpec& board,
                         const RenderOptions& options);

// The true corners of a pose in both eyes, board order, without rendering.
std::pair<std::vector<Point2>, std::vector<Point2>> true_corners(const StereoRig& rig, const BoardPose& pose,
                                                                 const BoardSpec& board);

// Varied poses (distance, tilt, position across the field) that keep the
// whole board inside both pictures of the rig.
std::vector<BoardPose> varied_poses(const StereoRig& rig, const BoardSpec& board, std::size_t count);

// Boards of the default spec tilted up to 40 degrees and brought close, so
// the local corner spacing falls well below the median, all inside both
// pictures of reference_rig(1280, 800). A refinement window of half the
// median spacing moved corners of most of them by pixels (the first is the
// thirtieth of varied_poses for that rig).
std::vector<BoardPose> tilted_poses(const BoardSpec& board);

// A pose facing the left camera at a distance, board centred on the axis.
BoardPose frontal_pose(const BoardSpec& board, double distance, const Vec3& rvec = {0, 0, 0});

// Renders pairs on all cores.
std::vector<RenderedPair> render_pairs(const StereoRig& rig, const std::vector<BoardPose>& poses,
                                       const BoardSpec& board, const RenderOptions& options);

// The pictures of the pairs in order: left, right, left, right, ...
std::vector<const GrayImage*> pair_images(const std::vector<RenderedPair>& pairs);

// The rig's own intrinsics, R and T with OpenCV's rectification of them:
// what a perfect solve would return.
StereoSolution rectified_truth(const StereoRig& rig, std::uint64_t valid_poses = 15);

// Encodes a grey picture as an 8-bit grey PNG (for decode round trips).
std::vector<std::uint8_t> encode_png_gray(const GrayImage& image);
// Every picture of the pairs as PNG bytes, in pair_images order.
std::vector<std::vector<std::uint8_t>> encode_pairs_png(const std::vector<RenderedPair>& pairs);

}  // namespace calib::testing
