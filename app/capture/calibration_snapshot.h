#pragma once
// The calibration every recording carries, taken right before the recorder
// opens: a second handle on the camera through an SDK context of its own,
// the depth profile's intrinsics checked against the session's, the
// calibration archive downloaded over the file service, its
// stereo_calib.ini extracted and loaded, and the device's own word on the
// digest compared. Blocking: it runs as a task of the blocking pool.

#include <expected>
#include <string>
#include <string_view>

#include <kvz/kvz.h>

#include "app/point_cloud/depth_intrinsics.h"
#include "app/recording/recording_calibration.h"

namespace capture {

// Largest intrinsics difference (single precision) still taken as the same
// calibration.
inline constexpr float kIntrinsicsTolerance = 0.001f;

// Every failure answers one text (the SDK's, the system's, the archive
// reader's, or the check's); nothing of the snapshot survives it.
std::expected<recording::RecordingCalibration, std::string> snapshot_recording_calibration(
    std::string_view serial, const live::DepthIntrinsics& depth);

// Downloads the archive into a private temporary directory
// "kvz-calibration-{pid}-{ns}" (mode 0700, removed on every path), keeps
// its stereo_calib.ini, loads it through the SDK and reads the device
// information text.
std::expected<recording::DownloadedCalibration, std::string> download_device_calibration(kvz_device* device);

}  // namespace capture
