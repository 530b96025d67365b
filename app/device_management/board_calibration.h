#pragma once
// The three board calibration commands over ssh: upload a calibration
// directory into the board's live data directory, list the board's backups,
// restore one. Each body takes its arguments, a runner and a clock, and
// returns the reply value or the error text; the dispatcher answers.
//
// Every value that reaches the board's shell is quoted, a file name goes to
// scp only when it is made of letters, digits, ".", "_" and "-", the host
// must be an IPv4 text or a host name, and each step's status is read: a
// reply never claims a backup, copy or restart that did not happen.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/station/deploy/command_runner.h"
#include "app/station/deploy/deploy_plan.h"
#include "base/clock.h"

namespace device_management {

inline constexpr std::string_view kBoardDataDir = "/opt/lumiquart-r7x2/current/data";
inline constexpr std::string_view kBoardUnit = "lumiquart-r7x2";

// run_with_timeout's shape, so tests can watch or replace the programs.
using BoardRunner = std::function<station::deploy::CommandOutput(const std::vector<std::string>& arguments,
                                                                 std::string_view label, double timeout_seconds)>;

struct BoardCalibrationContext {
  BoardRunner run = station::deploy::run_with_timeout;
  const base::Clock* clock = &base::system_clock();
};

// One backup in the listing's reply.
struct BackupEntry {
  std::string directory;
  std::string timestamp;
  std::optional<double> baseline_mm;  // finite, or absent
};

// Backup names use the deployer's UTC stamp, so both kinds sort together.
using station::deploy::timestamp_identifier;

// ssh root@host with the remote command as the label.
station::deploy::CommandOutput ssh_board(const BoardCalibrationContext& context, std::string_view target,
                                         std::string_view command, double timeout_seconds);

BackupEntry backup_entry_from_dir(std::string_view directory, std::optional<double> baseline_mm);
// The listing script's output ("DIR=", "BASELINE=", "---" lines) as entries.
std::vector<BackupEntry> parse_backup_listing(std::string_view output);
// Compact JSON array of {"directory","timestamp","baselineMm"} objects.
std::string backup_listing_json(const std::vector<BackupEntry>& entries);

// The listing script, sent exactly as it stands.
std::string_view backup_listing_script();

std::expected<std::string, std::string> upload_calibration_package(const BoardCalibrationContext& context,
                                                                   std::string_view board_host,
                                                                   std::string_view calib_dir);
// The reply is the JSON array text.
std::expected<std::string, std::string> list_calibration_backups(const BoardCalibrationContext& context,
                                                                 std::string_view board_host);
std::expected<std::string, std::string> restore_calibration(const BoardCalibrationContext& context,
                                                            std::string_view board_host,
                                                            std::string_view backup_dir);

}  // namespace device_management
