#pragma once
// The calibration snapshot every recording carries, and its checks: the
// digest against the camera's own word, the intrinsics and the stereo
// geometry, before any of it reaches a file.

#include <kvz/kvz.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/point_cloud/depth_intrinsics.h"
#include "app/recording/recording_error.h"

namespace recording {

struct DownloadedCalibration {
  std::string ini;                  // the archive's stereo_calib.ini, at most 512 KiB
  std::vector<std::byte> archive;   // the whole calibration.tar.gz, at most 32 MiB
  std::string info_text;            // the camera's device information, key=value lines
  kvz_stereo_calibration stereo{};  // loaded from `ini` by the SDK
};

struct RecordingCalibration {
  DownloadedCalibration download;
  std::string sha256;  // of `ini`, lower-case hex: the recording's calibration id
  live::DepthIntrinsics depth;
};

std::string sha256_hex(std::span<const std::byte> bytes);

// Every failure is the Geometry variant: "downloaded calibration differs from
// device GET_INFO", "invalid profile-matching depth intrinsics", "invalid
// stereo calibration", or a rotation check's text.
std::expected<RecordingCalibration, RecordingError> verify_downloaded_calibration(const live::DepthIntrinsics& depth,
                                                                                  DownloadedCalibration download);

}  // namespace recording
