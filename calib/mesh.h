#pragma once
// Rectification meshes: for each eye a 33 x 33 grid over the rectified
// picture telling where in the source (distorted) picture each grid point is
// taken from, as S13.10 fixed-point offsets. The board loads the binary
// table as its rectification map; the text table holds the same words.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calib/corners.h"
#include "calib/error.h"
#include "calib/solve.h"

namespace calib {

inline constexpr std::uint32_t kMeshPointsPerSide = 33;
inline constexpr std::uint32_t kMeshWordCount = kMeshPointsPerSide * kMeshPointsPerSide * 2;  // 2178
inline constexpr std::uint32_t kMeshPhysicalRowPoints = 36;  // 3 zero points pad every row
inline constexpr std::uint32_t kMeshPointBytes = 8;
inline constexpr std::uint32_t kMeshTableBytes = kMeshPointsPerSide * kMeshPhysicalRowPoints * kMeshPointBytes;  // 9504
// A grid point without a source pixel: (-4096, -4096) px.
inline constexpr std::int32_t kInvalidMeshWord = -4096 * 1024;

enum class Eye { left, right };

// dx, dy of every grid point, rows outer, columns inner, S13.10.
struct RectificationMesh {
  std::vector<std::int32_t> words;
};

struct ValidRoi {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ValidRoi&) const = default;
};

// Smallest multiple of 16 that is at least max(16, ceil(size / 32)).
std::uint32_t grid_step(std::uint32_t size);

// value * 1024 rounded to nearest, ties to even, within [-2^23, 2^23 - 1].
std::expected<std::int32_t, CalibError> encode_s13_10(double value);

std::expected<RectificationMesh, CalibError> generate_rectification_mesh(const StereoSolution& solution,
                                                                         std::uint32_t width, std::uint32_t height,
                                                                         Eye eye, std::string_view package_dir);

// The 9504-byte table: 33 rows of 36 points (dx, dy little-endian int32),
// the last three points of each row zero.
std::string mesh_table_bytes(const RectificationMesh& mesh);
// 2178 lines of 8 lower-case hex digits (two's complement), each ending LF.
std::string mesh_table_text(const RectificationMesh& mesh);

// The source point (x, y) of every rectified pixel, row-major, bilinear
// between grid points.
std::vector<std::array<double, 2>> upsample_mesh_grid(const RectificationMesh& mesh, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t step_x,
                                                      std::uint32_t step_y);

// The largest rectangle valid in both eyes, aligned to even pixels with a
// safety margin of 2; none when either mesh is missing or the rectangle is
// too small.
std::optional<ValidRoi> compute_valid_roi(const RectificationMesh* left, const RectificationMesh* right,
                                          std::uint32_t width, std::uint32_t height);

// Where a source pixel lands in the rectified picture; none when the model
// has no answer.
std::optional<Point2> source_to_rectified_pixel(const EyeIntrinsics& eye, const std::array<double, 9>& R,
                                                const std::array<double, 12>& P, double x, double y);

// The rectangle search alone, on a validity mask (row-major, width x height),
// before alignment and margin: left, top, width, height.
std::optional<ValidRoi> largest_valid_rectangle(const std::vector<bool>& valid, std::uint32_t width,
                                                std::uint32_t height);
// Alignment to even pixels and the margin of 2; none below 6 x 6.
std::optional<ValidRoi> align_valid_rectangle(const ValidRoi& rectangle);

}  // namespace calib
