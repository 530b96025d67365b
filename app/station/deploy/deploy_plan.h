#pragma once
// What one upload, dry run or rollback will do on the board: the settings,
// the request, the directories and files of one deployment, and the exact
// shell texts sent to the board for each step.

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace station::deploy {

// The package files a deployment carries, in the order they are handled.
inline constexpr std::array<std::string_view, 4> kDeployFiles = {
    "stereo_calib.ini", "stereo_calib_left_mesh.bin", "stereo_calib_right_mesh.bin", "manifest.json"};

inline constexpr std::string_view kDefaultReloadCommand = "systemctl restart stereo-pipeline.service";

struct DeployConfig {
  std::string data_directory = "/opt/lumiquart-r7x2/current/data";  // live calibration files on the board
  std::string home_directory = "/root";                              // parent of new backup directories
  std::string unit = "stereo-pipeline.service";                      // queried after the restart
  std::string reload_command = std::string(kDefaultReloadCommand);   // blank means the default
  std::string nic_class_directory = "/sys/class/net";                // for discovery
  std::string fixed_identifier;                                      // when not blank, replaces the UTC id
  double app_wait_seconds = 60;
  double confirm_interval_seconds = 2;
  double readdress_wait_seconds = 15;
  double readdress_interval_seconds = 1;
};

DeployConfig default_deploy_config();

struct DeployRequest {
  std::string board_host;      // blank: discover the board over USB
  std::string restore_backup;  // not blank: roll back to this board directory
  bool dry_run = false;
};

struct DeployPlan {
  std::string target;
  std::string data_directory;
  std::string backup_directory;
  std::string stage_directory;
  std::string unit;
  std::vector<std::string> files;
  std::string reload_command;
};

// "root@{host}", or the host unchanged when it already names a user.
std::string board_ssh_target(std::string_view host);

// Only "[user@]host" passes, the host by valid_board_host and the user by
// [a-z_][a-z0-9_-]{0,31}; anything else could reach ssh as an option.
bool valid_board_target_text(std::string_view trimmed);

// The text with control characters written as \xNN, for messages.
std::string escape_controls(std::string_view text);

// The fixed identifier trimmed, else the UTC time "YYYYMMDD-HHMMSS" (whole
// seconds since 1970, 0 before it).
// "YYYYMMDD-HHMMSS" in UTC, whole seconds; times before 1970 read as 1970.
std::string timestamp_identifier(std::chrono::system_clock::time_point now);
std::string deploy_id(const DeployConfig& config, std::chrono::system_clock::time_point wall_now);

// `rollback_backup` empty: an upload with "{home}/calib-backup-{id}";
// otherwise the rollback's backup text (trimmed, trailing "/" removed).
DeployPlan build_deploy_plan(const DeployConfig& config, std::string_view host, std::string_view id,
                             std::string_view rollback_backup = {});

std::string mkdir_command(const DeployPlan& plan);
std::string checksum_command(const DeployPlan& plan);
std::string backup_command(const DeployPlan& plan);
std::string swap_command(const DeployPlan& plan);
std::string restore_command(const DeployPlan& plan);
std::string staged_path(const DeployPlan& plan, std::string_view file);

// Every step of an upload, as the dry run prints it.
std::vector<std::string> plan_steps(const DeployPlan& plan);

// The text, a line feed and the station command that rolls back to the
// plan's backup (or the command alone when the text is blank).
std::string rollback_hint(std::string_view text, const DeployPlan& plan);

// File name → lower-case digest; digests not 64 characters long are
// dropped, a later line wins.
std::map<std::string, std::string> parse_sha256sum_output(std::string_view text);

}  // namespace station::deploy
