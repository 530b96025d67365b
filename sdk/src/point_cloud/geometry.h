// Shared by the point-cloud functions: which intrinsics and which depth
// values a point can be built from.
#pragma once

#include <cstdint>

#include "kvz/kvz.h"

namespace kvz {

// Intrinsics a point cloud can be built from: header (32, 1), a non-empty
// image, finite values and positive focal lengths.
bool intrinsics_valid(const kvz_intrinsics* intrinsics) noexcept;

// 0 is no measurement and 65535 the camera's "invalid" value.
inline bool measured_depth(uint16_t depth) noexcept { return depth != 0 && depth != 0xFFFF; }

}  // namespace kvz
