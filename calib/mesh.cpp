/*
 * Builds each eye's rectification mesh, a fixed square grid over the rectified image whose points
 * store the offset to their source pixel as two fixed-point words, and serialises it as a binary
 * table or hex text. generate_rectification_mesh inverts K'R, sends each grid point back through
 * the fisheye model in rectified_to_source and encodes the offsets with encode_s13_10.
 * compute_valid_roi upsamples both meshes one row at a time with MeshUpsampler, marks the pixels
 * whose two source points fall inside the picture and feeds those rows to RectangleSearch, then
 * shrinks the best rectangle with align_valid_rectangle. source_to_rectified_pixel maps the other
 * way, undoing the distortion by Newton iteration.
 */
#include "calib/mesh.h"

#include <cmath>
#include <algorithm>
#include <limits>
#include <numbers>

#include <fmt/format.h>

namespace calib {

std::uint32_t grid_step(std::uint32_t size) {
  // ceil(size / 32), at least 16, rounded up to a multiple of 16: 1920 gives 60, then 64; 640
  // gives 20, then 32; 320 gives 10, then 16. 64-bit arithmetic keeps size + 31 from wrapping.
  const std::uint64_t needed = std::max<std::uint64_t>(16, (std::uint64_t{size} + 31) / 32);
  return static_cast<std::uint32_t>((needed + 15) / 16 * 16);
}

std::expected<std::int32_t, CalibError> encode_s13_10(double value) {
  if (!std::isfinite(value)) return std::unexpected(MeshValueNotFinite{value});
  // nearbyint rounds in the default mode: to nearest, ties to even.
  const double n = std::nearbyint(value * 1024.0);
  // Ten fractional bits in a signed 24-bit range, so offsets from -8192 to just under 8192 pixels
  // fit. For example, 1.5 becomes 1536, and 0.5/1024 becomes 0 because the tie goes to even.
  if (n < -8388608.0 || n > 8388607.0) return std::unexpected(MeshValueOutOfRange{value, n});
  return static_cast<std::int32_t>(n);
}

namespace {

using Mat3 = std::array<double, 9>;

// Inverse by the adjugate; none when the matrix is (numerically) singular.
std::optional<Mat3> invert(const Mat3& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  // Determinants at or below 1e-12 in size count as singular, and each inverse entry must also be
  // finite.
  if (!std::isfinite(det) || std::abs(det) <= 1e-12) return std::nullopt;
  const Mat3 inv{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                 (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                 (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
  for (double v : inv)
    if (!std::isfinite(v)) return std::nullopt;
  return inv;
}

double distortion_factor(const EyeIntrinsics& eye, double theta) {
  const double t2 = theta * theta;
  // The fisheye polynomial: the distorted angle is theta times this factor.
  return 1 + eye.k1 * t2 + eye.k2 * t2 * t2 + eye.k3 * t2 * t2 * t2 + eye.k4 * t2 * t2 * t2 * t2;
}

// The source pixel of rectified pixel (x, y), or none.
std::optional<Point2> rectified_to_source(const EyeIntrinsics& eye, const Mat3& inverse, double x, double y) {
  const double X = inverse[0] * x + inverse[1] * y + inverse[2];
  const double Y = inverse[3] * x + inverse[4] * y + inverse[5];
  const double Z = inverse[6] * x + inverse[7] * y + inverse[8];
  // Rays at or behind the camera plane have no source pixel.
  if (Z <= 0) return std::nullopt;
  const double a = X / Z, b = Y / Z;
  const double r2 = a * a + b * b;
  double s = 1;
  // At the centre r = 0, theta / r tends to 1, so s stays 1 instead of computing 0/0.
  if (r2 != 0) {
    const double r = std::sqrt(r2);
    const double theta = std::atan(r);
    s = theta * distortion_factor(eye, theta) / r;
  }
  const double u = eye.fx * a * s + eye.cx, v = eye.fy * b * s + eye.cy;
  if (!std::isfinite(u) || !std::isfinite(v)) return std::nullopt;
  return Point2{u, v};
}

// Little-endian two's complement, written byte by byte, so the host's byte order never matters.
void put_le32(std::string& out, std::size_t at, std::int32_t word) {
  const auto bits = static_cast<std::uint32_t>(word);
  for (int k = 0; k < 4; ++k) out[at + static_cast<std::size_t>(k)] = static_cast<char>((bits >> (8 * k)) & 0xff);
}

}  // namespace

// Points run row by row and push dx then dy. A singular K'R marks every point invalid with two
// kInvalidMeshWord words, while any offset that is not finite or does not fit aborts the whole
// mesh with SolveFailed, naming the eye and package_dir.
std::expected<RectificationMesh, CalibError> generate_rectification_mesh(const StereoSolution& solution,
                                                                         std::uint32_t width, std::uint32_t height,
                                                                         Eye eye, std::string_view package_dir) {
  const EyeIntrinsics& intrinsics = eye == Eye::left ? solution.left : solution.right;
  const Mat3& R = eye == Eye::left ? solution.R1 : solution.R2;
  const auto& P = eye == Eye::left ? solution.P1 : solution.P2;
  // M = K' R with K' the first three columns of P: rectified pixel = M * ray.
  const Mat3 K{P[0], P[1], P[2], P[4], P[5], P[6], P[8], P[9], P[10]};
  Mat3 M{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) M[r * 3 + c] += K[r * 3 + k] * R[k * 3 + c];
  const auto inverse = invert(M);
  const std::uint32_t step_x = grid_step(width), step_y = grid_step(height);

  RectificationMesh mesh;
  mesh.words.reserve(kMeshWordCount);
  for (std::uint32_t row = 0; row < kMeshPointsPerSide; ++row)
    for (std::uint32_t col = 0; col < kMeshPointsPerSide; ++col) {
      const double x = static_cast<double>(col * step_x), y = static_cast<double>(row * step_y);
      const auto source = inverse ? rectified_to_source(intrinsics, *inverse, x, y) : std::nullopt;
      if (!source) {
        mesh.words.push_back(kInvalidMeshWord);
        mesh.words.push_back(kInvalidMeshWord);
        continue;
      }
      for (double offset : {source->x - x, source->y - y}) {
        const auto word = encode_s13_10(offset);
        if (!word)
          return std::unexpected(SolveFailed{fmt::format("failed to generate the {} rectification mesh ({}): {}",
                                                         eye == Eye::left ? "left" : "right", package_dir,
                                                         to_text(word.error()))});
        mesh.words.push_back(*word);
      }
    }
  if (mesh.words.size() != kMeshWordCount) return std::unexpected(MeshWordCount{kMeshWordCount, mesh.words.size()});
  return mesh;
}

std::string mesh_table_bytes(const RectificationMesh& mesh) {
  std::string out(kMeshTableBytes, '\0');
  for (std::uint32_t row = 0; row < kMeshPointsPerSide; ++row)
    for (std::uint32_t point = 0; point < kMeshPointsPerSide; ++point) {
      const std::size_t word = (std::size_t{row} * kMeshPointsPerSide + point) * 2;
      // Rows are laid out kMeshPhysicalRowPoints slots apart; only the first kMeshPointsPerSide
      // slots are filled, and unused slots and slot bytes past the first eight keep the zeros from
      // construction.
      const std::size_t at = (std::size_t{row} * kMeshPhysicalRowPoints + point) * kMeshPointBytes;
      put_le32(out, at, mesh.words[word]);
      put_le32(out, at + 4, mesh.words[word + 1]);
    }
  return out;
}

std::string mesh_table_text(const RectificationMesh& mesh) {
  std::string out;
  out.reserve(mesh.words.size() * 9);
  // One eight-digit lower-case hex word per line, in two's complement, so -1 reads "ffffffff";
  // each line takes nine bytes, which the reserve assumes.
  for (std::int32_t word : mesh.words) out += fmt::format("{:08x}\n", static_cast<std::uint32_t>(word));
  return out;
}

namespace {

// Bilinear upsampling of a mesh, one rectified row at a time, so the
// valid-region search needs no picture-sized maps.
class MeshUpsampler {
 public:
  // Converts the words back to pixels (divide by 1024), and computes each column's cell and
  // fraction once, since they are the same for every row.
  MeshUpsampler(const RectificationMesh& mesh, std::uint32_t width, std::uint32_t step_x, std::uint32_t step_y)
      : pixels_(mesh.words.size()), cell_x_(width), frac_x_(width), step_y_(step_y) {
    for (std::size_t i = 0; i < mesh.words.size(); ++i) pixels_[i] = mesh.words[i] / 1024.0;
    for (std::uint32_t x = 0; x < width; ++x) {
      cell_x_[x] = x / step_x;
      frac_x_[x] = static_cast<double>(x % step_x) / step_x;
    }
  }

  // The source points of rectified row y into out[0 .. width).
  void row(std::uint32_t y, std::array<double, 2>* out) const {
    // Example with step 64 and x = 100: cell 1, fx = 36/64 = 0.5625. Each grid point holds two
    // doubles, so g and g + 1 are dx and dy, and g + 2 is the next point; cell + 1 and gy + 1 must
    // still lie inside the grid.
    const std::uint32_t gy = y / step_y_;
    const double fy = static_cast<double>(y % step_y_) / step_y_;
    const double* top = pixels_.data() + std::size_t{gy} * kMeshPointsPerSide * 2;
    const double* bottom = top + std::size_t{kMeshPointsPerSide} * 2;
    for (std::size_t x = 0; x < cell_x_.size(); ++x) {
      const std::size_t g = std::size_t{cell_x_[x]} * 2;
      const double fx = frac_x_[x];
      const double dx =
          (1 - fy) * ((1 - fx) * top[g] + fx * top[g + 2]) + fy * ((1 - fx) * bottom[g] + fx * bottom[g + 2]);
      const double dy = (1 - fy) * ((1 - fx) * top[g + 1] + fx * top[g + 3]) +
                        fy * ((1 - fx) * bottom[g + 1] + fx * bottom[g + 3]);
      // The interpolated offset plus the pixel's own position gives the source point.
      out[x] = {static_cast<double>(x) + dx, y + dy};
    }
  }

 private:
  std::vector<double> pixels_;  // offsets in pixels, [row][column][component]
  std::vector<std::uint32_t> cell_x_;
  std::vector<double> frac_x_;
  std::uint32_t step_y_;
};

// The rectangle search over rows of validity, fed one row at a time.
class RectangleSearch {
 public:
  // run_ holds, for each column, how many rows up to the current one are valid without a break.
  // The extra last column stays 0, so at col == width every open bar gets popped.
  explicit RectangleSearch(std::uint32_t width) : run_(width + 1, 0) {}

  // Largest rectangle under a histogram, using a stack of columns with non-decreasing heights, in
  // O(width) per row. Runs [2,3,1] pop h=3 (area 3), then h=2 over columns 0 and 1 (area 4), then
  // h=1 over three columns (area 3), so the best is x 0, width 2, height 2. Only a strictly larger
  // area replaces the best, so the first of equal areas wins.
  void add_row(const std::vector<char>& valid) {
    const auto width = static_cast<std::uint32_t>(run_.size() - 1);  // the extra column stays 0
    for (std::uint32_t col = 0; col < width; ++col) run_[col] = valid[col] ? run_[col] + 1 : 0;
    stack_.clear();
    for (std::uint32_t col = 0; col <= width; ++col) {
      while (!stack_.empty() && run_[col] < run_[stack_.back()]) {
        const std::uint32_t h = run_[stack_.back()];
        stack_.pop_back();
        const std::uint32_t left = stack_.empty() ? 0 : stack_.back() + 1;
        const std::uint64_t area = std::uint64_t{h} * (col - left);
        if (area > best_area_) {
          best_area_ = area;
          // The bar ends at the current row, so its top row is row_ + 1 - h.
          best_ = ValidRoi{left, row_ + 1 - h, col - left, h};
        }
      }
      stack_.push_back(col);
    }
    ++row_;
  }

  const std::optional<ValidRoi>& best() const { return best_; }

 private:
  std::vector<std::uint32_t> run_;
  std::vector<std::uint32_t> stack_;
  std::uint32_t row_ = 0;
  std::uint64_t best_area_ = 0;
  std::optional<ValidRoi> best_;
};

}  // namespace

std::vector<std::array<double, 2>> upsample_mesh_grid(const RectificationMesh& mesh, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t step_x,
                                                      std::uint32_t step_y) {
  std::vector<std::array<double, 2>> dense(std::size_t{width} * height);
  const MeshUpsampler upsampler(mesh, width, step_x, step_y);
  for (std::uint32_t y = 0; y < height; ++y) upsampler.row(y, dense.data() + std::size_t{y} * width);
  return dense;
}

std::optional<ValidRoi> largest_valid_rectangle(const std::vector<bool>& valid, std::uint32_t width,
                                                std::uint32_t height) {
  RectangleSearch search(width);
  std::vector<char> row(width);
  for (std::uint32_t y = 0; y < height; ++y) {
    // valid is row-major, width * height entries.
    for (std::uint32_t x = 0; x < width; ++x) row[x] = valid[std::size_t{y} * width + x];
    search.add_row(row);
  }
  return search.best();
}

std::optional<ValidRoi> align_valid_rectangle(const ValidRoi& r) {
  // Rounds the origin up to even with the right and bottom edges fixed, rounds the size down to
  // even, then trims 2 pixels from each side. {3,5,101,50} gives x0 4, y0 6, w1 100, h1 49, W 100,
  // H 48, and so {6,8,96,44}. Anything under 6 would leave less than 2 after trimming.
  const std::int64_t x0 = (std::int64_t{r.x} + 1) / 2 * 2, y0 = (std::int64_t{r.y} + 1) / 2 * 2;
  const std::int64_t w1 = std::max<std::int64_t>(0, std::int64_t{r.x} + r.width - x0);
  const std::int64_t h1 = std::max<std::int64_t>(0, std::int64_t{r.y} + r.height - y0);
  const std::int64_t W = w1 / 2 * 2, H = h1 / 2 * 2;
  if (W < 6 || H < 6) return std::nullopt;
  return ValidRoi{static_cast<std::uint32_t>(x0 + 2), static_cast<std::uint32_t>(y0 + 2),
                  static_cast<std::uint32_t>(W - 4), static_cast<std::uint32_t>(H - 4)};
}

std::optional<ValidRoi> compute_valid_roi(const RectificationMesh* left, const RectificationMesh* right,
                                          std::uint32_t width, std::uint32_t height) {
  // Null meshes, a zero size or a wrong word count give no region, so no mesh is read out of
  // range.
  if (left == nullptr || right == nullptr || width == 0 || height == 0) return std::nullopt;
  if (left->words.size() != kMeshWordCount || right->words.size() != kMeshWordCount) return std::nullopt;
  const std::uint32_t step_x = grid_step(width), step_y = grid_step(height);
  const MeshUpsampler left_map(*left, width, step_x, step_y), right_map(*right, width, step_x, step_y);
  const double max_x = width - 1.0, max_y = height - 1.0;
  auto inside = [&](const std::array<double, 2>& p) {
    return p[0] >= 0 && p[0] <= max_x && p[1] >= 0 && p[1] <= max_y;  // NaN fails every comparison
  };
  std::vector<std::array<double, 2>> left_row(width), right_row(width);
  std::vector<char> valid(width);
  RectangleSearch search(width);
  for (std::uint32_t y = 0; y < height; ++y) {
    left_map.row(y, left_row.data());
    right_map.row(y, right_row.data());
    for (std::uint32_t x = 0; x < width; ++x) valid[x] = inside(left_row[x]) && inside(right_row[x]);
    search.add_row(valid);
  }
  if (!search.best()) return std::nullopt;
  return align_valid_rectangle(*search.best());
}

std::optional<Point2> source_to_rectified_pixel(const EyeIntrinsics& eye, const std::array<double, 9>& R,
                                                const std::array<double, 12>& P, double x, double y) {
  // Normalised distorted coordinates; their radius is the distorted angle, clamped to a quarter
  // turn.
  const double a = (x - eye.cx) / eye.fx, b = (y - eye.cy) / eye.fy;
  const double theta_d = std::min(std::sqrt(a * a + b * b), std::numbers::pi / 2);
  double scale = 0;
  if (std::abs(theta_d) > 1e-8) {
    double theta = theta_d;
    // Newton's method for theta * factor(theta) = theta_d, starting at theta_d; df is the
    // derivative of that polynomial. It stops after a step under 1e-8 or after ten steps.
    for (int i = 0; i < 10; ++i) {
      const double t2 = theta * theta;
      const double f = theta * distortion_factor(eye, theta) - theta_d;
      const double df = 1 + 3 * eye.k1 * t2 + 5 * eye.k2 * t2 * t2 + 7 * eye.k3 * t2 * t2 * t2 +
                        9 * eye.k4 * t2 * t2 * t2 * t2;
      const double step = f / df;
      theta -= step;
      if (std::abs(step) < 1e-8) break;
    }
    if (!std::isfinite(theta)) return std::nullopt;
    // tan(theta) is the undistorted pinhole radius, so a and b are scaled by it over theta_d;
    // within 1e-8 of the centre scale stays 0 and the point goes to the principal ray.
    scale = std::tan(theta) / theta_d;
  }
  const double xp = a * scale, yp = b * scale;
  if (!std::isfinite(xp) || !std::isfinite(yp)) return std::nullopt;
  const double X = R[0] * xp + R[1] * yp + R[2], Y = R[3] * xp + R[4] * yp + R[5], Z = R[6] * xp + R[7] * yp + R[8];
  if (Z == 0) return std::nullopt;
  // Only the first two rows and the first three columns of P are used, so the translation column
  // never shifts the pixel.
  const double u = P[0] * X / Z + P[1] * Y / Z + P[2], v = P[4] * X / Z + P[5] * Y / Z + P[6];
  if (!std::isfinite(u) || !std::isfinite(v)) return std::nullopt;
  return Point2{u, v};
}

}  // namespace calib
