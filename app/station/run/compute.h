#pragma once
// The computation phase: the stereo solve over the captured corners, one
// pose left out at a time when the whole set fails, and the package.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "app/station/arm/arm_operations.h"
#include "app/station/run/run_outcome.h"
#include "calib/opencv_solve.h"
#include "calib/solve.h"

namespace station {

struct ComputeRequest {
  Locked<RunStatus>* status = nullptr;
  const StationClock* clock = nullptr;
  const RunPlan* plan = nullptr;
  std::filesystem::path run_dir;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  const calib::FisheyeBackend* backend = nullptr;  // none: OpenCV's
};

// Completed, or Failed after writing the "compute_failed" manifest.
RunOutcome compute_run_calibration(const ComputeRequest& request, const std::vector<calib::PoseCorners>& poses,
                                   const std::vector<RunPoseRecord>& records);

}  // namespace station
