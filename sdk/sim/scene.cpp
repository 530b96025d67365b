/*
 * Renders the simulated camera's scene so tests can predict every pixel. scaled_intrinsics scales
 * the calibrated pinhole model to any image size. scene_depth_mm evaluates one pixel of a flat,
 * tilted or box depth scene. render_depth and render_pseudo_colour build whole images from it, and
 * render_infrared draws the chessboard for either camera of the stereo pair. encode_jpeg
 * compresses the 8-bit results with TurboJPEG. No state is kept between calls, and each call
 * recomputes its geometry from the CameraConfig it is given.
 */
#include "sim/scene.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kvz::sim {

// Each axis scales by its own ratio of new size to calibrated size, and the principal point scales
// the same way as the focal length. For example, fx 400 and cx 320 calibrated at width 640 become
// 800 and 640 at width 1280.
Intrinsics scaled_intrinsics(const Intrinsics& calibrated, std::uint32_t width, std::uint32_t height) {
  const double sx = static_cast<double>(width) / calibrated.width;
  const double sy = static_cast<double>(height) / calibrated.height;
  return Intrinsics{.width = width,
                    .height = height,
                    .fx = static_cast<float>(calibrated.fx * sx),
                    .fy = static_cast<float>(calibrated.fy * sy),
                    .cx = static_cast<float>(calibrated.cx * sx),
                    .cy = static_cast<float>(calibrated.cy * sy)};
}

std::uint16_t scene_depth_mm(const CameraConfig& config, std::uint32_t width, std::uint32_t height,
                             std::uint32_t u, std::uint32_t v) {
  const DepthScene& scene = config.depth_scene;
  // Holes cover only the top 8 rows. Columns 0 to 7 read 0. The last 8 columns read 65535: at
  // width 640, u = 632 gives 640 >= 640, but u = 631 does not. Real depths are clamped to 65534
  // below, so 65535 only ever marks this corner.
  if (scene.holes && v < 8) {
    if (u < 8) return 0;
    if (u + 8 >= width) return 65535;
  }
  // Only the tilted plane uses the intrinsics, but they are scaled on every call so the depth
  // stays right at any requested image size.
  const Intrinsics k = scaled_intrinsics(config.intrinsics, width, height);
  double depth = scene.distance_mm;
  switch (scene.shape) {
    case DepthScene::Shape::plane:
      break;
    case DepthScene::Shape::tilted_plane: {
      // Plane through (0, 0, d) with normal (sin t, 0, cos t): along the ray
      // (x, y, 1) its depth is d / (1 + tan t * x).
      const double x = (u - k.cx) / k.fx;
      const double denominator = 1.0 + std::tan(scene.tilt_deg * std::numbers::pi / 180.0) * x;
      // A denominator at or below 1e-6 means the ray never meets the plane in front of the camera,
      // so the pixel reads 0. Worked example: tilt 30 degrees gives tan about 0.577; u = 600 with
      // cx 320 and fx 400 gives x = 0.7, a denominator of about 1.404, and a depth of about 712
      // mm.
      depth = denominator > 1e-6 ? scene.distance_mm / denominator : 0.0;
      break;
    }
    case DepthScene::Shape::box: {
      // Pixel centres are normalised to [0, 1), so the box bounds are fractions of the image and
      // pick the same region at every size. Left and top edges are inclusive, right and bottom
      // exclusive.
      const double nu = (u + 0.5) / width, nv = (v + 0.5) / height;
      if (nu >= scene.box_left && nu < scene.box_right && nv >= scene.box_top && nv < scene.box_bottom) {
        depth = scene.box_distance_mm;
      }
      break;
    }
  }
  const double rounded = std::round(depth);
  // Written as a negated comparison so that NaN, which fails every comparison, also yields 0.
  // Anything rounding below 1 mm reads as no measurement.
  if (!(rounded >= 1.0)) return 0;
  return static_cast<std::uint16_t>(std::min(rounded, 65534.0));
}

std::vector<std::uint16_t> render_depth(const CameraConfig& config, std::uint32_t width, std::uint32_t height) {
  // Row-major storage with index v * width + u, computed in size_t so large images cannot overflow
  // 32-bit arithmetic.
  std::vector<std::uint16_t> depth(static_cast<std::size_t>(width) * height);
  for (std::uint32_t v = 0; v < height; ++v) {
    for (std::uint32_t u = 0; u < width; ++u) depth[std::size_t{v} * width + u] = scene_depth_mm(config, width, height, u, v);
  }
  return depth;
}

namespace {

// Grey level of a board point (mm, board-centred): black and white squares
// inside a one-square white margin, mid grey beyond the board.
double board_level(const ChessboardScene& board, double x, double y) {
  // A board with N inner corners per row has N + 1 squares. For example, 9 inner columns of 20 mm
  // squares give half_w = 100 mm, and white continues to 120 mm.
  const int columns = board.inner_columns + 1, rows = board.inner_rows + 1;
  const double half_w = columns * board.square_mm / 2.0, half_h = rows * board.square_mm / 2.0;
  const double margin = board.square_mm;
  if (std::abs(x) > half_w + margin || std::abs(y) > half_h + margin) return 128.0;
  if (std::abs(x) >= half_w || std::abs(y) >= half_h) return 235.0;
  // Inside the board x + half_w lies in [0, 2 * half_w), so the cell indices are non-negative and
  // % 2 is a true parity. The cell at the top-left corner (0, 0) is black.
  const int cx = static_cast<int>(std::floor((x + half_w) / board.square_mm));
  const int cy = static_cast<int>(std::floor((y + half_h) / board.square_mm));
  return ((cx + cy) % 2 == 0) ? 25.0 : 235.0;
}

}  // namespace

std::vector<std::uint8_t> render_infrared(const CameraConfig& config, bool right, std::uint32_t width,
                                          std::uint32_t height) {
  const Intrinsics k = scaled_intrinsics(config.intrinsics, width, height);
  const double z = config.chessboard.distance_mm;
  // Board centre at x = baseline / 2 in the left camera's frame.
  const double camera_x = right ? config.baseline_mm : 0.0;
  // Board x is the ray's hit point in the rendering camera's frame, plus that camera's offset,
  // minus the board centre. The board therefore appears shifted right in the left view and left in
  // the right view by f * B / Z.
  const double centre_x = config.baseline_mm / 2.0;
  std::vector<std::uint8_t> image(static_cast<std::size_t>(width) * height);
  constexpr int kSamples = 3;  // supersampling for sub-pixel corners
  for (std::uint32_t v = 0; v < height; ++v) {
    for (std::uint32_t u = 0; u < width; ++u) {
      double sum = 0.0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Sub-sample offsets are -1/3, 0 and +1/3 pixel on each axis. Averaging the nine samples
          // gives edge pixels intermediate greys that carry the corner position to sub-pixel
          // accuracy.
          const double pu = u + (sx + 0.5) / kSamples - 0.5, pv = v + (sy + 0.5) / kSamples - 0.5;
          const double x = (pu - k.cx) / k.fx * z + camera_x - centre_x;
          const double y = (pv - k.cy) / k.fy * z;
          sum += board_level(config.chessboard, x, y);
        }
      }
      // The mean lies between 25 and 235, so it always fits a byte.
      image[std::size_t{v} * width + u] = static_cast<std::uint8_t>(std::lround(sum / (kSamples * kSamples)));
    }
  }
  return image;
}

std::vector<std::uint8_t> render_pseudo_colour(const CameraConfig& config, std::uint32_t width,
                                               std::uint32_t height) {
  const std::vector<std::uint16_t> depth = render_depth(config, width, height);
  std::vector<std::uint8_t> rgb(depth.size() * 3);
  for (std::size_t i = 0; i < depth.size(); ++i) {
    const std::uint16_t d = depth[i];
    // Skipped pixels keep the vector's zero fill, which is black.
    if (d == 0 || d == 65535) continue;  // black where nothing was measured
    // Linear ramp from 300 mm (t = 0, pure red) to 3000 mm (t = 1, pure blue), with green peaking
    // at the midpoint. For example, 1650 mm gives t = 0.5 and RGB 127, 255, 127. Depths outside
    // the range clamp to the end colours.
    const double t = std::clamp((d - 300.0) / 2700.0, 0.0, 1.0);
    rgb[3 * i] = static_cast<std::uint8_t>(255 * (1.0 - t));
    rgb[3 * i + 1] = static_cast<std::uint8_t>(255 * (1.0 - std::abs(2.0 * t - 1.0)));
    rgb[3 * i + 2] = static_cast<std::uint8_t>(255 * t);
  }
  return rgb;
}

std::vector<std::uint8_t> encode_jpeg(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                      std::uint32_t height, int channels) {
  // A compressor handle is created and destroyed within each call, so calls share nothing.
  tjhandle handle = tjInitCompress();
  if (!handle) return {};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Any channel count other than 1 is treated as packed RGB.
  const int format = channels == 1 ? TJPF_GRAY : TJPF_RGB;
  const int subsampling = channels == 1 ? TJSAMP_GRAY : TJSAMP_420;
  // A pitch of 0 tells TurboJPEG that rows are packed at width times pixel size. Quality is 90,
  // with 4:2:0 chroma subsampling for colour.
  const int rc = tjCompress2(handle, pixels.data(), static_cast<int>(width), 0, static_cast<int>(height), format,
                             &out, &size, subsampling, 90, 0);
  std::vector<std::uint8_t> jpeg;
  // On a nonzero return code the vector stays empty, which is the failure signal callers test.
  if (rc == 0) jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

}  // namespace kvz::sim
