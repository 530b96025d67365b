/*
 * Renders a chessboard as seen by each eye of a fisheye stereo rig, and supplies the poses, true
 * corners and reference solution that tests compare a solve against. Each pixel corner's ray comes
 * from a per-camera table cached in shared static state under a mutex. Each ray is intersected
 * with the board plane, and the resulting board coordinates pick a colour. Pixels whose four
 * corners differ are supersampled through bilinear interpolation of those corners; blur, noise and
 * rounding to 8 bits follow. The right eye's pose is derived from the left's through the rig's R
 * and T.
 */
#include "calib/testing/synthetic_rig.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <random>

#include <opencv2/imgproc.hpp>
#include <png.h>

#include "calib/opencv_solve.h"
#include "calib/parallel.h"

namespace calib::testing {

// Rodrigues formula with axis rvec / |rvec| and angle |rvec|. Vectors shorter than 1e-15 give the
// identity, which avoids dividing by a zero angle.
Mat3 rotation_from_vector(const Vec3& rvec) {
  const double angle = std::sqrt(rvec[0] * rvec[0] + rvec[1] * rvec[1] + rvec[2] * rvec[2]);
  if (angle < 1e-15) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double x = rvec[0] / angle, y = rvec[1] / angle, z = rvec[2] / angle;
  const double c = std::cos(angle), s = std::sin(angle), C = 1 - c;
  return {c + x * x * C,     x * y * C - z * s, x * z * C + y * s,  //
          y * x * C + z * s, c + y * y * C,     y * z * C - x * s,  //
          z * x * C - y * s, z * y * C + x * s, c + z * z * C};
}

Mat3 multiply(const Mat3& a, const Mat3& b) {
  Mat3 out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) out[r * 3 + c] += a[r * 3 + k] * b[k * 3 + c];
  return out;
}

Vec3 multiply(const Mat3& m, const Vec3& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

double rotation_angle_between(const Mat3& a, const Mat3& b) {
  // angle of a^T b
  double trace = 0;
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) trace += a[k * 3 + r] * b[k * 3 + r];
  // The trace of a^T b is the sum of elementwise products, and a rotation's angle is acos((trace -
  // 1) / 2). The clamp keeps rounding just outside [-1, 1] from producing NaN.
  return std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0));
}

namespace {

double distort(const FisheyeCamera& c, double theta) {
  const double t2 = theta * theta;
  // Horner form of theta_d = theta (1 + k1 θ² + k2 θ⁴ + k3 θ⁶ + k4 θ⁸).
  return theta * (1 + t2 * (c.k[0] + t2 * (c.k[1] + t2 * (c.k[2] + t2 * c.k[3]))));
}

double distort_derivative(const FisheyeCamera& c, double theta) {
  const double t2 = theta * theta;
  // Derivative of distort with respect to theta; the odd powers give the coefficients 1, 3, 5, 7,
  // 9. Newton's steps in unproject_fisheye use it.
  return 1 + t2 * (3 * c.k[0] + t2 * (5 * c.k[1] + t2 * (7 * c.k[2] + t2 * 9 * c.k[3])));
}

}  // namespace

std::optional<Point2> project_fisheye(const FisheyeCamera& camera, const Vec3& point) {
  // The negated test also refuses a NaN depth, along with points on or behind the camera plane.
  if (!(point[2] > 0)) return std::nullopt;
  const double a = point[0] / point[2], b = point[1] / point[2];
  const double r = std::hypot(a, b);
  // Near the axis, theta_d / r tends to 1, so the scale is set to exactly 1 there instead of
  // dividing by a vanishing r.
  const double scale = r > 1e-15 ? distort(camera, std::atan(r)) / r : 1.0;
  return Point2{camera.fx * a * scale + camera.cx, camera.fy * b * scale + camera.cy};
}

std::optional<Vec3> unproject_fisheye(const FisheyeCamera& camera, double u, double v) {
  const double xd = (u - camera.cx) / camera.fx, yd = (v - camera.cy) / camera.fy;
  const double theta_d = std::hypot(xd, yd);
  if (theta_d < 1e-15) return Vec3{xd, yd, 1};
  // Newton's method solves distort(theta) = theta_d. It starts from theta_d capped at 1.5 rad and
  // takes at most 20 steps.
  double theta = std::min(theta_d, 1.5);
  for (int i = 0; i < 20; ++i) {
    const double step = (distort(camera, theta) - theta_d) / distort_derivative(camera, theta);
    theta -= step;
    if (std::abs(step) < 1e-13) break;
  }
  // 1.5607 rad lies just under π/2, where tan grows without bound. A non-finite or non-positive
  // theta, or one at or beyond that limit, gets no ray.
  if (!std::isfinite(theta) || theta <= 0 || theta >= 1.5607) return std::nullopt;
  // A theta that does not reproduce theta_d within 1e-9 means the iteration stopped without
  // converging, so the pixel gets no ray.
  if (std::abs(distort(camera, theta) - theta_d) > 1e-9) return std::nullopt;
  // With r = tan(theta), tan(theta) / theta_d scales the distorted normalised point back to the
  // undistorted a, b.
  const double scale = std::tan(theta) / theta_d;
  return Vec3{xd * scale, yd * scale, 1};
}

StereoRig reference_rig(std::uint32_t width, std::uint32_t height) {
  // Intrinsics are given for a width of 1280 and scaled by width alone. Width 640 gives fx = 300
  // and cx ≈ 320.65, whatever the height.
  const double s = width / 1280.0;
  StereoRig rig;
  rig.width = width;
  rig.height = height;
  rig.left = {600.0 * s, 601.5 * s, 641.3 * s, 398.2 * s, {-0.013, 0.021, -0.012, 0.0025}};
  rig.right = {603.2 * s, 603.9 * s, 636.8 * s, 403.6 * s, {-0.011, 0.018, -0.010, 0.0021}};
  rig.R = rotation_from_vector({0.0041, -0.0062, 0.0023});
  rig.T = {-50.0, 0.25, -0.4};
  return rig;
}

namespace {

struct CameraPose {
  Mat3 R;
  Vec3 t;
};

CameraPose right_pose(const StereoRig& rig, const BoardPose& pose) {
  // X_right = R (Rb Xb + tb) + T, so the rotation is R·Rb and the translation is R·tb + T.
  return {multiply(rig.R, pose.R), add(multiply(rig.R, pose.t), rig.T)};
}

// The ray (a, b) of every pixel corner of a camera; NaN where the model has
// none. The same camera renders many poses, so tables are kept.
using RayTable = std::vector<std::array<double, 2>>;

// Cache hits need the width, height, intrinsics and all four k to match exactly. The table is
// built outside the lock, so only the lookup and the insertion are serialised.
std::shared_ptr<const RayTable> ray_table(const FisheyeCamera& camera, std::uint32_t width, std::uint32_t height) {
  struct Entry {
    FisheyeCamera camera;
    std::uint32_t width, height;
    std::shared_ptr<const RayTable> table;
  };
  static std::mutex mutex;
  static std::vector<Entry> cache;
  auto same = [&](const Entry& e) {
    return e.width == width && e.height == height && e.camera.fx == camera.fx && e.camera.fy == camera.fy &&
           e.camera.cx == camera.cx && e.camera.cy == camera.cy && e.camera.k == camera.k;
  };
  {
    std::lock_guard lock(mutex);
    for (const auto& e : cache)
      if (same(e)) return e.table;
  }
  // One ray per pixel corner: pixel x spans x - 0.5 to x + 0.5, so a 1280 × 800 picture needs 1281
  // × 801 rays.
  const std::size_t gw = width + 1, gh = height + 1;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  auto table = std::make_shared<RayTable>(gw * gh, std::array<double, 2>{nan, nan});
  // Rows are built in parallel, and each job writes only the entries of its own row j.
  run_parallel(gh, 0, [&](std::size_t j) {
    for (std::size_t i = 0; i < gw; ++i)
      if (auto ray = unproject_fisheye(camera, static_cast<double>(i) - 0.5, static_cast<double>(j) - 0.5))
        (*table)[j * gw + i] = {(*ray)[0], (*ray)[1]};
  });
  std::lock_guard lock(mutex);
  // At most 8 tables are kept, and the earliest inserted is evicted first. A shared_ptr already
  // handed out keeps its table alive after eviction.
  if (cache.size() >= 8) cache.erase(cache.begin());
  cache.push_back({camera, width, height, table});
  return table;
}

// Board-plane coordinates where a ray (a, b, 1) meets the board.
std::optional<std::array<double, 2>> board_point(const std::array<double, 2>& ray, const CameraPose& pose) {
  if (!std::isfinite(ray[0])) return std::nullopt;
  // The board's normal in camera coordinates is R's third column, the board z axis.
  const Vec3 n{pose.R[2], pose.R[5], pose.R[8]};
  const double along = n[0] * ray[0] + n[1] * ray[1] + n[2];
  if (std::abs(along) < 1e-12) return std::nullopt;
  // s solves n·(s ray) = n·t, which puts s (a, b, 1) on the plane through t with normal n.
  const double s = (n[0] * pose.t[0] + n[1] * pose.t[1] + n[2] * pose.t[2]) / along;
  // Intersections at or behind the camera (s ≤ 0) and NaN are refused.
  if (!(s > 0)) return std::nullopt;
  const Vec3 p{s * ray[0] - pose.t[0], s * ray[1] - pose.t[1], s - pose.t[2]};
  // Subtracting t and applying R^T (columns read as rows) returns the board-plane x and y.
  return std::array<double, 2>{pose.R[0] * p[0] + pose.R[3] * p[1] + pose.R[6] * p[2],
                               pose.R[1] * p[0] + pose.R[4] * p[1] + pose.R[7] * p[2]};
}

// 0 black, 1 white, -1 background.
int board_colour(const BoardSpec& board, double x, double y) {
  const double s = board.spacing;
  const double quiet = board.border_squares * s;
  // Squares cover -s to cols·s and -s to rows·s, one square beyond the inner corners on each side,
  // inside a white quiet zone border_squares·s wide. Anything beyond that zone is background.
  if (x < -s - quiet || y < -s - quiet || x > board.cols * s + quiet || y > board.rows * s + quiet) return -1;
  if (x < -s || y < -s || x >= board.cols * s || y >= board.rows * s) return 1;
  const auto i = static_cast<long>(std::floor(x / s)) + 1;
  const auto j = static_cast<long>(std::floor(y / s)) + 1;
  // i and j count squares from the outer edge, so the corner square at (-s, -s) has i = j = 0 and
  // is black. For example, x = 0.5 s, y = -0.5 s gives i = 1, j = 0, which is white.
  return (i + j) % 2 == 0 ? 0 : 1;
}

RenderedView render(const FisheyeCamera& camera, std::uint32_t width, std::uint32_t height, const CameraPose& pose,
                    const BoardSpec& board, const RenderOptions& options) {
  const std::size_t gw = width + 1, gh = height + 1;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const auto rays = ray_table(camera, width, height);
  // Board-plane coordinates at every pixel corner; NaN where the ray misses the board or there is
  // no ray.
  std::vector<std::array<double, 2>> grid(gw * gh, {nan, nan});
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (auto p = board_point((*rays)[i], pose)) grid[i] = *p;

  // A supersample below 1 is treated as 1.
  const int ss = std::max(1, options.supersample);
  // Indexed by colour + 1: -1 background, 0 black, 1 white.
  const double levels[3] = {static_cast<double>(options.background), static_cast<double>(options.black),
                            static_cast<double>(options.white)};
  // Colour at every pixel corner; a pixel whose four corners agree lies
  // inside one square (squares are many pixels wide) and needs no samples.
  std::vector<int> corner_colour(gw * gh, -2);
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (std::isfinite(grid[i][0])) corner_colour[i] = board_colour(board, grid[i][0], grid[i][1]);
  cv::Mat shade(static_cast<int>(height), static_cast<int>(width), CV_32F);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i00 = y * gw + x, i10 = i00 + 1, i01 = i00 + gw, i11 = i01 + 1;
      const int c00 = corner_colour[i00];
      float value;
      if (c00 == corner_colour[i10] && c00 == corner_colour[i01] && c00 == corner_colour[i11]) {
        // std::max maps -2, where all four corners lack a board point, to background.
        value = static_cast<float>(levels[std::max(c00, -1) + 1]);
      } else if (corner_colour[i00] == -2 || corner_colour[i10] == -2 || corner_colour[i01] == -2 ||
                 corner_colour[i11] == -2) {
        value = static_cast<float>(levels[0]);
      } else {
        const auto& p00 = grid[i00];
        const auto& p10 = grid[i10];
        const auto& p01 = grid[i01];
        const auto& p11 = grid[i11];
        double sum = 0;
        for (int sy = 0; sy < ss; ++sy)
          for (int sx = 0; sx < ss; ++sx) {
            // Samples sit at the centres of an ss × ss grid (0.125, 0.375, 0.625, 0.875 for ss =
            // 4). Their board points come from bilinear interpolation of the four corners, which
            // treats the mapping as affine within one pixel.
            const double fx = (sx + 0.5) / ss, fy = (sy + 0.5) / ss;
            double b[2];
            for (int c = 0; c < 2; ++c)
              b[c] = (1 - fy) * ((1 - fx) * p00[c] + fx * p10[c]) + fy * ((1 - fx) * p01[c] + fx * p11[c]);
            // Interpolated points are finite, so board_colour returns -1, 0 or 1 and the index
            // stays within levels.
            sum += levels[board_colour(board, b[0], b[1]) + 1];
          }
        value = static_cast<float>(sum / (ss * ss));
      }
      shade.at<float>(static_cast<int>(y), static_cast<int>(x)) = value;
    }
  // Blur comes before the noise, so the noise stays per-pixel.
  if (options.blur_sigma > 0) cv::GaussianBlur(shade, shade, cv::Size(0, 0), options.blur_sigma);
  // A fixed seed per view makes every render reproducible.
  std::mt19937 random(options.seed);
  std::normal_distribution<float> noise(0.0f, static_cast<float>(options.noise_sigma));

  RenderedView view;
  view.image.width = width;
  view.image.height = height;
  view.image.pixels.resize(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      float value = shade.at<float>(static_cast<int>(y), static_cast<int>(x));
      if (options.noise_sigma > 0) value += noise(random);
      // Rounded and clamped to 0..255, so 260.4 becomes 255.
      view.image.pixels[std::size_t{y} * width + x] =
          static_cast<std::uint8_t>(std::clamp(std::lround(value), 0l, 255l));
    }
  view.corners_inside = true;
  for (std::uint32_t r = 0; r < board.rows; ++r)
    for (std::uint32_t c = 0; c < board.cols; ++c) {
      const Vec3 local{c * board.spacing, r * board.spacing, 0};
      const auto point = project_fisheye(camera, add(multiply(pose.R, local), pose.t));
      const Point2 pixel = point.value_or(Point2{nan, nan});
      view.corners.push_back(pixel);
      // A corner must lie within [4, width - 5] × [4, height - 5]. A NaN corner fails too, because
      // every comparison with NaN is false.
      if (!(pixel.x >= 4 && pixel.y >= 4 && pixel.x <= width - 5.0 && pixel.y <= height - 5.0))
        view.corners_inside = false;
    }
  return view;
}

bool board_inside(const FisheyeCamera& camera, std::uint32_t width, std::uint32_t height, const CameraPose& pose,
                  const BoardSpec& board, double margin) {
  const double s = board.spacing, q = board.border_squares * s;
  // The outline is the outer edge of the quiet zone, the same boundary where board_colour turns to
  // background.
  const double x0 = -s - q, y0 = -s - q, x1 = board.cols * s + q, y1 = board.rows * s + q;
  // Edges sampled densely: fisheye curvature can bend them out between corners.
  for (int i = 0; i <= 40; ++i) {
    const double f = i / 40.0;
    const double xs[4] = {x0 + f * (x1 - x0), x0 + f * (x1 - x0), x0, x1};
    const double ys[4] = {y0, y1, y0 + f * (y1 - y0), y0 + f * (y1 - y0)};
    for (int e = 0; e < 4; ++e) {
      const auto p = project_fisheye(camera, add(multiply(pose.R, Vec3{xs[e], ys[e], 0}), pose.t));
      if (!p || p->x < margin || p->y < margin || p->x > width - 1 - margin || p->y > height - 1 - margin)
        return false;
    }
  }
  return true;
}

// The detector refines each corner in a square window sized from the median
// corner spacing; where the board is foreshortened so much that the nearest
// neighbour falls inside that window, refinement drifts by pixels. Poses for
// recovering a rig stay clear of that (the benchmark records the effect).
bool mildly_foreshortened(const FisheyeCamera& camera, const CameraPose& pose, const BoardSpec& board) {
  std::vector<Point2> corners;
  for (std::uint32_t r = 0; r < board.rows; ++r)
    for (std::uint32_t c = 0; c < board.cols; ++c) {
      const auto p = project_fisheye(camera, add(multiply(pose.R, Vec3{c * board.spacing, r * board.spacing, 0}), pose.t));
      // A corner behind the camera rejects the pose.
      if (!p) return false;
      corners.push_back(*p);
    }
  double nearest = std::numeric_limits<double>::infinity();
  // Compares all pairs of corners: 1431 pairs for the default 54 corners.
  for (std::size_t i = 0; i < corners.size(); ++i)
    for (std::size_t j = i + 1; j < corners.size(); ++j)
      nearest = std::min(nearest, std::hypot(corners[i].x - corners[j].x, corners[i].y - corners[j].y));
  // The closest pair of corners must be at least 0.8 of the median nearest-neighbour spacing.
  return nearest >= 0.8 * median_nearest_neighbour_spacing(corners);
}

}  // namespace

RenderedView render_view(const FisheyeCamera& camera, std::uint32_t width, std::uint32_t height, const BoardPose& pose,
                         const BoardSpec& board, const RenderOptions& options) {
  return render(camera, width, height, {pose.R, pose.t}, board, options);
}

RenderedPair render_pair(const StereoRig& rig, const BoardPose& pose, const BoardSpec& board,
                         const RenderOptions& options) {
  RenderOptions right_options = options;
  // A different seed keeps the right eye's noise independent of the left's; seed 1 becomes 7920.
  right_options.seed = options.seed * 7919 + 1;
  return {render(rig.left, rig.width, rig.height, {pose.R, pose.t}, board, options),
          render(rig.right, rig.width, rig.height, right_pose(rig, pose), board, right_options)};
}

std::pair<std::vector<Point2>, std::vector<Point2>> true_corners(const StereoRig& rig, const BoardPose& pose,
                                                                 const BoardSpec& board) {
  const CameraPose left{pose.R, pose.t}, right = right_pose(rig, pose);
  std::pair<std::vector<Point2>, std::vector<Point2>> out;
  for (std::uint32_t r = 0; r < board.rows; ++r)
    for (std::uint32_t c = 0; c < board.cols; ++c) {
      const Vec3 local{c * board.spacing, r * board.spacing, 0};
      constexpr double nan = std::numeric_limits<double>::quiet_NaN();
      // NaN marks a corner behind the camera, so both lists keep board order and full length.
      out.first.push_back(project_fisheye(rig.left, add(multiply(left.R, local), left.t)).value_or(Point2{nan, nan}));
      out.second.push_back(
          project_fisheye(rig.right, add(multiply(right.R, local), right.t)).value_or(Point2{nan, nan}));
    }
  return out;
}

BoardPose frontal_pose(const BoardSpec& board, double distance, const Vec3& rvec) {
  BoardPose pose;
  pose.R = rotation_from_vector(rvec);
  const Vec3 centre{(board.cols - 1) * board.spacing / 2, (board.rows - 1) * board.spacing / 2, 0};
  const Vec3 rotated = multiply(pose.R, centre);
  // Puts the rotated board centre on the optical axis: R·centre + t = (0, 0, distance). On the
  // default board the centre is (120, 75, 0).
  pose.t = {-rotated[0], -rotated[1], distance - rotated[2]};
  return pose;
}

std::vector<BoardPose> varied_poses(const StereoRig& rig, const BoardSpec& board, std::size_t count) {
  std::vector<BoardPose> poses;
  // A fixed seed gives the same list on every run.
  std::mt19937 random(20261213);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double board_extent = std::max(board.cols, board.rows) * board.spacing;
  // Distance at which the board spans about half the picture width.
  const double near = board_extent * rig.left.fx / (0.55 * rig.width);
  while (poses.size() < count) {
    bool placed = false;
    for (int attempt = 0; attempt < 400 && !placed; ++attempt) {
      // Later attempts shrink the tilt and the sideways reach, down to about 0.2 at attempt 399,
      // which makes acceptance easier.
      const double shrink = 1.0 - attempt / 500.0;
      // Distance is uniform between near and 1.6 near.
      const double distance = near * (1.0 + 0.6 * (unit(random) + 1) / 2);
      const Vec3 rvec{0.5 * shrink * unit(random), 0.5 * shrink * unit(random), 0.35 * unit(random)};
      BoardPose pose = frontal_pose(board, distance, rvec);
      // Move the board across the field.
      const double reach = 0.35 * shrink * distance;
      pose.t[0] += reach * unit(random);
      pose.t[1] += reach * 0.6 * unit(random);
      // A pose is kept only if the board stays 6 px inside both pictures and passes the
      // foreshortening test in both eyes.
      if (board_inside(rig.left, rig.width, rig.height, {pose.R, pose.t}, board, 6) &&
          board_inside(rig.right, rig.width, rig.height, right_pose(rig, pose), board, 6) &&
          mildly_foreshortened(rig.left, {pose.R, pose.t}, board) &&
          mildly_foreshortened(rig.right, right_pose(rig, pose), board)) {
        poses.push_back(pose);
        placed = true;
      }
    }
    // After 400 rejections an unchecked frontal board at 1.3 near is used, so every pass of the
    // outer loop adds exactly one pose.
    if (!placed) poses.push_back(frontal_pose(board, near * 1.3));
  }
  return poses;
}

std::vector<BoardPose> tilted_poses(const BoardSpec& board) {
  std::vector<BoardPose> poses{
      {rotation_from_vector({0.480664, 0.317684, 0.337895}), {-164.6850, -46.1901, 347.0634}}};
  // Distance (mm) and rotation vector; at 207 mm the board spans about 60 %
  // of the picture's width. The tilt (0.5, -0.6, 0.3) at 207 mm is left out:
  // OpenCV numbers that board from the other end in the left picture.
  const struct {
    double distance;
    Vec3 rvec;
  } placed[] = {
      {207.1, {0, 0.7, 0}},        {207.1, {0.55, 0.55, 0.2}}, {207.1, {-0.55, 0.5, -0.3}}, {207.1, {0.7, 0, 0}},
      {253.1, {0, 0.7, 0}},        {253.1, {0.55, 0.55, 0.2}}, {253.1, {-0.55, 0.5, -0.3}}, {253.1, {0.5, -0.6, 0.3}},
      {253.1, {-0.7, 0, 0}},       {322.2, {0.55, 0.55, 0.2}}, {322.2, {-0.55, 0.5, -0.3}}, {322.2, {0.5, -0.6, 0.3}},
      {322.2, {0, -0.7, 0}},
  };
  // Each entry becomes a board centred on the left camera's axis at that distance.
  for (const auto& p : placed) poses.push_back(frontal_pose(board, p.distance, p.rvec));
  return poses;
}

std::vector<RenderedPair> render_pairs(const StereoRig& rig, const std::vector<BoardPose>& poses,
                                       const BoardSpec& board, const RenderOptions& options) {
  std::vector<RenderedPair> pairs(poses.size());
  // Build both cameras' ray tables once, before the renders share them.
  (void)ray_table(rig.left, rig.width, rig.height);
  (void)ray_table(rig.right, rig.width, rig.height);
  // Each job writes only pairs[i].
  run_parallel(poses.size(), 0, [&](std::size_t i) {
    RenderOptions local = options;
    // The seed depends on the pose index, not the thread, so results repeat regardless of
    // scheduling.
    local.seed = options.seed + static_cast<std::uint32_t>(i) * 101;
    pairs[i] = render_pair(rig, poses[i], board, local);
  });
  return pairs;
}

RenderOptions camera_like_render() {
  RenderOptions options;
  options.blur_sigma = 0.8;
  options.noise_sigma = 2;
  return options;
}

std::vector<std::vector<std::uint8_t>> encode_pairs_png(const std::vector<RenderedPair>& pairs) {
  std::vector<std::vector<std::uint8_t>> encoded(pairs.size() * 2);
  run_parallel(encoded.size(), 0, [&](std::size_t i) {
    // Even indices are left pictures and odd indices right, both from pair i / 2.
    encoded[i] = encode_png_gray(i % 2 == 0 ? pairs[i / 2].left.image : pairs[i / 2].right.image);
  });
  return encoded;
}

std::vector<const GrayImage*> pair_images(const std::vector<RenderedPair>& pairs) {
  std::vector<const GrayImage*> images;
  for (const auto& pair : pairs) {
    // Pointers into pairs: valid only while pairs stays alive and unresized.
    images.push_back(&pair.left.image);
    images.push_back(&pair.right.image);
  }
  return images;
}

StereoSolution rectified_truth(const StereoRig& rig, std::uint64_t valid_poses) {
  const auto eye = [](const FisheyeCamera& c) {
    return EyeIntrinsics{c.fx, c.fy, c.cx, c.cy, c.k[0], c.k[1], c.k[2], c.k[3]};
  };
  StereoFit fit;
  fit.left = eye(rig.left);
  fit.right = eye(rig.right);
  fit.R = rig.R;
  fit.T = rig.T;
  // A failed rectification leaves an all-zero Rectification in the result.
  const auto rect = opencv_fisheye_backend().rectify(fit, rig.width, rig.height);
  return assemble_stereo_solution(valid_poses, fit, rect.value_or(Rectification{}), {});
}

std::vector<std::uint8_t> encode_png_gray(const GrayImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // The first call, with no buffer, only reports the size needed; the second writes into a buffer
  // of that size. A row stride of 0 means packed rows.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) return {};
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

}  // namespace calib::testing
