#pragma once
// A calibration run on its "station-run" thread: the start, the body (the
// pose loop and the computation), and the wrap-up that publishes the result,
// parks the arm and, when asked, starts the upload.

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "app/station/run/run_outcome.h"
#include "app/station/source/station.h"
#include "base/os_error.h"
#include "calib/opencv_solve.h"

namespace station {

// Test seams; empty in the product.
struct RunHooks {
  // Called on the run thread just before each pose's walk is sent.
  std::function<void()> before_pose_send;
  const calib::FisheyeBackend* backend = nullptr;  // none: OpenCV's
  std::function<std::expected<std::jthread, base::OsError>(std::string, std::function<void(std::stop_token)>)> spawn;
};

struct RunJob {
  RunPlan plan;
  std::weak_ptr<Station> station;
  RunHandles handles;
  std::shared_ptr<CameraLink> camera;
  std::shared_ptr<const StationClock> clock;
  RunHooks hooks;
};

void start_calibration_run(RunControl& control, RunPlan plan, std::shared_ptr<CameraLink> camera,
                           RunHooks hooks = {});
// The starter a station is built with in the product.
RunStarter calibration_run_starter(RunHooks hooks = {});

void run_thread_main(RunJob job);
void run_thread_entry(RunJob job);

// The body: preparation, the pose loop, the end of the run.
RunOutcome run_station_calibration(RunJob& job);

// A new directory named by the local time's stamp inside `root`, with "-2",
// "-3" ... when the name is taken (mkdir's EEXIST).
std::expected<std::filesystem::path, std::string> make_run_directory(const std::filesystem::path& root,
                                                                    const StationClock& clock);

inline constexpr std::string_view kStoppedLine =
    "Stopped by the operator: the result of this run is void (the captured images and manifest are kept for manual "
    "inspection)";

}  // namespace station
