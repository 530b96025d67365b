#pragma once
// A solver backend for runs whose pictures are flat test drawings: every
// eye fit answers one fixed camera and every stereo fit a 50 mm rig, so the
// computation and the package writer run for real without real geometry.

#include <cstdint>
#include <functional>

#include "calib/opencv_solve.h"

namespace station::testing {

// A 400 px focal length, centred, no distortion.
inline calib::EyeCalibration fixed_eye(std::uint32_t width, std::uint32_t height) {
  return calib::EyeCalibration{{400, 0, width / 2.0, 0, 400, height / 2.0, 0, 0, 1}, {}, 0.3};
}

// `on_stereo` runs on the solving thread before each stereo fit answers.
inline calib::FisheyeBackend fixed_rig_backend(std::function<void()> on_stereo = {}) {
  calib::FisheyeBackend b;
  b.calibrate_eye = [](const auto&, const auto&, std::uint32_t width, std::uint32_t height, bool, bool) {
    return std::expected<calib::EyeCalibration, calib::CalibError>(fixed_eye(width, height));
  };
  b.stereo_calibrate = [on_stereo](const auto&, const auto&, const auto&, const calib::EyeCalibration& l,
                                   const calib::EyeCalibration& r, std::uint32_t, std::uint32_t,
                                   bool) -> std::expected<calib::FisheyeBackend::StereoResult, calib::CalibError> {
    if (on_stereo) on_stereo();
    calib::FisheyeBackend::StereoResult out;
    out.left = l;
    out.right = r;
    out.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    out.T = {-50, 0, 0};
    out.rms = 0.2;
    return out;
  };
  // Rectification of a rig already rectified: identity turns, the eyes'
  // own projection, the right one shifted by the baseline.
  b.rectify = [](const calib::StereoFit&, std::uint32_t width, std::uint32_t height) {
    calib::Rectification r;
    r.R1 = r.R2 = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    r.P1 = {400, 0, width / 2.0, 0, 0, 400, height / 2.0, 0, 0, 0, 1, 0};
    r.P2 = r.P1;
    r.P2[3] = -400 * 50;
    return std::expected<calib::Rectification, calib::CalibError>(r);
  };
  return b;
}

}  // namespace station::testing
