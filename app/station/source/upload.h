#pragma once
// Delivering the calibration package from the station: the upload state the
// snapshot shows, the "station-deploy" thread's job, and the texts of its
// refusals and outcome. Station::upload_calibration is the entry.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/deploy/deployer.h"
#include "app/station/source/camera_link.h"
#include "calib/package_check.h"

namespace station {

class Station;

enum class DeployState : std::uint8_t { idle = 0, deploying = 1, done = 2, failed = 3 };

// "idle", "deploying", "done", "failed".
std::string_view deploy_state_name(DeployState state);

// One per station, shared with the upload thread; its mutex is held only to
// read or write these fields.
struct DeployStatus {
  std::mutex mutex;
  DeployState state = DeployState::idle;
  std::string line;    // the current or final one-line status
  std::string detail;  // the last finished upload's report, several lines
  std::string target_or_code;  // the outcome's target, or the error's code
  bool board_changed = false;
  bool app_confirmed = false;
};

struct DeployStatusLine {
  std::string line;
  DeployState state = DeployState::idle;
};

DeployStatusLine deploy_status_line(DeployStatus& status);

// done with the outcome's message and detail, or failed with the error's.
void record_upload_outcome(DeployStatus& status, const deploy::DeployResult& result);

// "- {}" per problem.
std::vector<std::string> package_problem_lines(const calib::PackageCheck& check);

// Logs "'Upload calibration' failed: {}" and returns the coded error: the
// refusal's own code, or deploy_failed_after_swap; a blank detail is left out.
CameraLinkError upload_failure_line(const deploy::DeployError& error, Station& station);

// What the "station-deploy" thread owns: it may outlive the command (and the
// station) that started it.
struct UploadJob {
  deploy::DeployRequest request;
  std::filesystem::path package_dir;
  bool restore = false;
  std::shared_ptr<const deploy::Deployer> deployer;
  std::shared_ptr<DeployStatus> status;
};

// Calls the deployer, then records the outcome.
void run_upload_job(UploadJob job);

}  // namespace station
