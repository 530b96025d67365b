#pragma once
// Puts a calibration package onto the board and proves the depth app came
// back with it: stage, compare digests, back up, swap, restart, confirm.
// A rollback copies a backup directory back and confirms the same way.
// Holds no state between calls; each call blocks its thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/deploy/deploy_error.h"
#include "app/station/deploy/deploy_plan.h"
#include "app/station/deploy/deploy_transport.h"

namespace station::deploy {

struct DeployOutcome {
  std::string message;
  std::string detail;
  std::string target;
  std::string data_directory;
  std::string backup_directory;
  std::vector<std::string> swapped_files;
  std::vector<std::string> plan_steps;
  std::uint64_t host_video_nodes = 0;
  bool board_changed = false;
  bool refused = false;
  bool app_confirmed = false;
  bool dry_run = false;
};

using DeployResult = std::expected<DeployOutcome, DeployError>;

class Deployer {
 public:
  virtual ~Deployer() = default;
  virtual bool is_available() const = 0;
  // A request with a restore_backup behaves exactly like deploy_rollback.
  virtual DeployResult deploy_upload(const std::filesystem::path& package_directory,
                                     const DeployRequest& request) const = 0;
  virtual DeployResult deploy_rollback(std::string_view backup, const DeployRequest& request) const = 0;
};

// The deployer over ssh and scp (or whatever services it is given).
class BoardDeployer final : public Deployer {
 public:
  BoardDeployer(DeployConfig config, DeployTransport services);
  bool is_available() const override { return true; }
  DeployResult deploy_upload(const std::filesystem::path& package_directory,
                             const DeployRequest& request) const override;
  DeployResult deploy_rollback(std::string_view backup, const DeployRequest& request) const override;

 private:
  struct AfterReload {
    bool confirmed = false;
    std::uint64_t video_nodes = 0;
  };
  // Re-address, confirm and count the host's video nodes; a failed
  // confirmation appends its command and reason to the report.
  AfterReload confirm_after_reload(const DeployRequest& request, const DeployPlan& plan, std::string_view old_pids,
                                   std::vector<std::string>& report) const;
  std::expected<std::string, DeployError> resolve_host(const DeployRequest& request, bool configure_host) const;

  DeployConfig config_;
  DeployTransport services_;
};

}  // namespace station::deploy
