// The calibration archive the board serves: stereo_calib.ini for the
// camera's intrinsics and baseline, packed with GNU tar and gzip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/camera.h"

namespace kvz::sim {

// stereo_calib.ini of a rectified pinhole pair with the camera's intrinsics
// (at the calibrated size) and baseline.
std::string stereo_calib_ini(const CameraConfig& camera);

// The archive bytes for a variant; aborts the test if tar or gzip fail.
std::vector<std::uint8_t> make_calibration_archive(const CameraConfig& camera, ArchiveVariant variant);

}  // namespace kvz::sim
