#pragma once
// Rotation matrices from the camera's calibration are checked before they
// become transform quaternions: a recording must never carry a reflection or
// a skewed frame that readers would silently misdraw.

#include <array>
#include <expected>

#include "app/recording/recording_error.h"

namespace recording {

struct UnitQuaternion {
  double x = 0, y = 0, z = 0, w = 1;
};

// `m` is a row-major 3 × 3 matrix. Fails (Geometry) with "nonfinite
// rotation", "calibration rotation is not orthonormal" (an element of mᵀm
// off the identity by more than 0.002) or "invalid rotation determinant"
// (|det − 1| > 0.002); answers the normalised quaternion otherwise.
std::expected<UnitQuaternion, RecordingError> validate_rotation(const std::array<double, 9>& m);

// The transpose of a row-major 3 × 3 matrix.
std::array<double, 9> transposed(const std::array<double, 9>& m);

}  // namespace recording
