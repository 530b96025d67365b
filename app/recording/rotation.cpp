/*
 * Checks that a row-major 3×3 matrix is a proper rotation and converts it to a unit quaternion,
 * with w last. transposed swaps rows and columns within the same flat layout.
 */
#include "app/recording/rotation.h"

#include <cmath>

namespace recording {

std::array<double, 9> transposed(const std::array<double, 9>& m) {
  return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

std::expected<UnitQuaternion, RecordingError> validate_rotation(const std::array<double, 9>& flat) {
  // One absolute tolerance serves both the orthonormality test and the determinant test.
  constexpr double kTolerance = 0.002;
  auto m = [&](int r, int c) { return flat[static_cast<std::size_t>(r * 3 + c)]; };
  for (double v : flat) {
    if (!std::isfinite(v)) return std::unexpected(RecordingError::geometry("nonfinite rotation"));
  }
  // Takes the dot product of every pair of columns: a column with itself must give 1, and two
  // different columns must give 0.
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      const double d = m(0, a) * m(0, b) + m(1, a) * m(1, b) + m(2, a) * m(2, b);
      if (std::abs(a == b ? d - 1 : d) > kTolerance)
        return std::unexpected(RecordingError::geometry("calibration rotation is not orthonormal"));
    }
  }
  const double det = m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) -
                     m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
                     m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
  // A reflection is orthonormal but has determinant −1, so it fails here.
  if (std::abs(det - 1) > kTolerance) return std::unexpected(RecordingError::geometry("invalid rotation determinant"));

  // Shepperd's method: divide by the largest of the four candidates, so the
  // result stays accurate near half turns.
  double q[3];
  double w;
  const double trace = m(0, 0) + m(1, 1) + m(2, 2);
  // Example: the identity has trace 3, so s = 4, w = 1 and the vector part is 0.
  if (trace > 0) {
    const double s = 2 * std::sqrt(trace + 1);
    w = s / 4;
    q[0] = (m(2, 1) - m(1, 2)) / s;
    q[1] = (m(0, 2) - m(2, 0)) / s;
    q[2] = (m(1, 0) - m(0, 1)) / s;
  } else {
    // Example: a half turn about x, diag(1,−1,−1), has trace −1, so i = 0, s = 4, q = (1,0,0) and
    // w = 0.
    const int i = (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) ? 0 : (m(1, 1) > m(2, 2) ? 1 : 2);
    const int j = (i + 1) % 3;
    const int k = (i + 2) % 3;
    const double s = 2 * std::sqrt(m(i, i) - m(j, j) - m(k, k) + 1);
    q[i] = s / 4;
    q[j] = (m(i, j) + m(j, i)) / s;
    q[k] = (m(i, k) + m(k, i)) / s;
    w = (m(k, j) - m(j, k)) / s;
  }
  // Normalizing absorbs the error the tolerance lets through, so the quaternion has length 1.
  const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + w * w);
  return UnitQuaternion{q[0] / norm, q[1] / norm, q[2] / norm, w / norm};
}

}  // namespace recording
