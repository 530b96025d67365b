#include "app/device_management/board_calibration.h"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "app/station/deploy/remote_shell.h"
#include "base/json.h"

namespace device_management {
namespace {

namespace fs = std::filesystem;
using station::deploy::CommandOutput;
using station::deploy::output_summary;
using station::deploy::shell_quote;

constexpr double kBackupTimeout = 10;
constexpr double kCopyTimeout = 30;
constexpr double kRestartTimeout = 15;
constexpr double kRestoreTimeout = 30;  // the copies; the restart has its own
constexpr double kListingTimeout = 15;
// The restore's guard: the backup has no ini, and nothing was copied.
constexpr int kNothingCopied = 3;
// The runner's status for a program it killed at its deadline.
constexpr int kTimedOut = 124;
// The backup command's line, with that command's own token, when the backup
// it made holds no stereo_calib.ini: the board held no calibration, and a
// restore of that backup would be refused.
constexpr std::string_view kNoCalibrationBefore = "NO_CALIBRATION_BEFORE";
constexpr auto kSettleAfterRestart = std::chrono::seconds(3);

constexpr std::string_view kListingScript =
    "for d in $(ls -d /opt/lumiquart-r7x2/calibration.bak-* /root/calib-backup-* 2>/dev/null | sort -r | head -20); "
    "do   echo DIR=$d;   if [ -f $d/manifest.json ]; then     BL=$(grep baseline_mm $d/manifest.json | head -1 | "
    "sed 's/[^0-9.]//g');     echo BASELINE=$BL;   fi;   echo ---; done";

// scp passes the remote path through the board's shell unless it speaks
// SFTP (an older host scp does not), so a file name goes to the board only
// when no shell can read anything into it.
bool shell_safe_file_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool has_control(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// A value as it can be shown in one line of an error text.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<std::string, std::string> board_target(std::string_view board_host) {
  // Only an address or a host name: never an option, a user part or a
  // command for the local shell's ProxyCommand.
  if (!station::deploy::valid_board_host(board_host))
    return std::unexpected(
        fmt::format("invalid boardHost {}: give the board's IPv4 address or host name", escaped(board_host)));
  return fmt::format("root@{}", board_host);
}

std::string backup_dir_for(std::string_view id) { return fmt::format("/root/calib-backup-{}", id); }

// The board's shell prints whatever its start-up files print before the
// command's own output, so a word alone could come from there. The backup
// command says "no calibration" with a token made for it alone: 128 bits
// from OpenSSL's generator, as 32 hexadecimal digits.
std::expected<std::string, std::string> backup_token() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return std::unexpected(std::string("no random token could be made for the backup step"));
  std::string token;
  for (const unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

// Fails when that backup directory exists already (a second command in the
// same second must not mix its backup into the first) or a copy fails, and
// accepts an empty data directory; says so, with the token, when the backup
// holds no calibration.
std::string backup_command(std::string_view id, std::string_view token) {
  const std::string data = shell_quote(kBoardDataDir);
  const std::string backup = shell_quote(backup_dir_for(id));
  return fmt::format(
      "mkdir -p {0} && mkdir {1} && set -- {0}/* && if [ -e \"$1\" ]; then cp -a \"$@\" {1}/; fi && if [ ! -f "
      "{1}/stereo_calib.ini ]; then echo {2} {3}; fi",
      data, backup, kNoCalibrationBefore, shell_quote(token));
}

// Whether the backup command with this token found no calibration to back
// up: a line that ends with the word and this token. The start of the line
// may be the board's start-up output that had no final line feed; the token
// is made for this command alone, so nothing else can end a line with it.
bool held_no_calibration(const CommandOutput& backup, std::string_view token) {
  const std::string marker = fmt::format("{} {}", kNoCalibrationBefore, token);
  std::string_view rest = backup.stdout_text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    if (station::deploy::trim_text(rest.substr(0, newline)).ends_with(marker)) return true;
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
  }
  return false;
}

std::string restart_command() { return fmt::format("systemctl restart {}", shell_quote(kBoardUnit)); }

// The runner cuts a restart off at its deadline, but on the board systemctl
// goes on: a restart that did not answer has not failed.
std::string restart_trouble(const CommandOutput& out) {
  if (out.status == kTimedOut)
    return fmt::format("restarting the service did not answer within the time-out ({}s); it may still be restarting",
                       station::deploy::seconds_text(kRestartTimeout));
  return fmt::format("restarting the service failed (returned {}): {}", out.status, output_summary(out));
}

std::string backup_failed(const CommandOutput& out, std::string_view nothing_was) {
  return fmt::format("backup failed: the old calibration was not backed up (returned {}: {}); nothing was {}",
                     out.status, output_summary(out), nothing_was);
}

// Backs the data directory up to backup_dir_for(id); the value is whether
// the board held no calibration before.
std::expected<bool, std::string> back_up(const BoardCalibrationContext& context, std::string_view target,
                                         std::string_view id, std::string_view nothing_was) {
  const auto token = backup_token();
  if (!token) return std::unexpected(fmt::format("backup failed: {}; nothing was {}", token.error(), nothing_was));
  const auto backup = ssh_board(context, target, backup_command(id, *token), kBackupTimeout);
  if (backup.status != 0) return std::unexpected(backup_failed(backup, nothing_was));
  return held_no_calibration(backup, *token);
}

std::string now_identifier(const BoardCalibrationContext& context) {
  return timestamp_identifier(context.clock->wall_now());
}

std::optional<double> parse_baseline(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

CommandOutput ssh_board(const BoardCalibrationContext& context, std::string_view target, std::string_view command,
                        double timeout_seconds) {
  return context.run(station::deploy::ssh_arguments(target, command, false), command, timeout_seconds);
}

std::string_view backup_listing_script() { return kListingScript; }

BackupEntry backup_entry_from_dir(std::string_view directory, std::optional<double> baseline_mm) {
  const auto slash = directory.rfind('/');
  std::string_view name = slash == std::string_view::npos ? directory : directory.substr(slash + 1);
  if (name.size() >= 13 && name.starts_with("calib-backup-")) {
    name.remove_prefix(13);
  } else if (name.size() > 15 && name.starts_with("calibration.bak-")) {
    name.remove_prefix(16);
  }
  return BackupEntry{std::string(directory), std::string(name), baseline_mm};
}

std::vector<BackupEntry> parse_backup_listing(std::string_view output) {
  std::vector<BackupEntry> entries;
  std::optional<std::string> pending;
  std::optional<double> baseline;
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (line.starts_with("DIR=")) {
      if (pending) entries.push_back(backup_entry_from_dir(*pending, baseline));
      pending = station::deploy::trim_text(line.substr(4));
      baseline.reset();
    } else if (line.starts_with("BASELINE=")) {
      const std::string value = station::deploy::trim_text(line.substr(9));
      if (!value.empty()) baseline = parse_baseline(value);
    }
  }
  if (pending) entries.push_back(backup_entry_from_dir(*pending, baseline));
  return entries;
}

std::string backup_listing_json(const std::vector<BackupEntry>& entries) {
  base::json::Ordered array = base::json::Ordered::array();
  for (const auto& entry : entries) {
    base::json::Ordered item;
    item["directory"] = entry.directory;
    item["timestamp"] = entry.timestamp;
    item["baselineMm"] = entry.baseline_mm ? base::json::Ordered(*entry.baseline_mm) : base::json::Ordered(nullptr);
    array.push_back(std::move(item));
  }
  return base::json::dump_compact(array);
}

std::expected<std::string, std::string> upload_calibration_package(const BoardCalibrationContext& context,
                                                                   std::string_view board_host,
                                                                   std::string_view calib_dir) {
  auto target = board_target(board_host);
  if (!target) return std::unexpected(target.error());
  std::error_code error;
  // Absolute, so a directory named like an option or "host:dir" stays a
  // local path for scp.
  const fs::path directory = fs::absolute(fs::path(calib_dir), error);
  if (error || !fs::is_regular_file(directory / "stereo_calib.ini", error))
    return std::unexpected(std::string("calibration directory is missing stereo_calib.ini"));

  std::vector<fs::path> files;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    if (!it->is_regular_file(kind_error)) continue;
    const std::string name = it->path().filename().string();
    if (!shell_safe_file_name(name))
      return std::unexpected(fmt::format("calibration directory {} has a file name other than letters, digits, \".\", "
                                         "\"_\" and \"-\": {}; nothing was uploaded",
                                         escaped(directory.string()), escaped(name)));
    files.push_back(it->path());
  }
  // Only the whole list may go up: a backup and a restart around a partial
  // or empty one would report an upload that did not happen.
  if (error)
    return std::unexpected(fmt::format("cannot list the calibration directory {}: {}; nothing was uploaded",
                                       escaped(directory.string()), error.message()));

  const std::string id = now_identifier(context);
  const auto held_none = back_up(context, *target, id, "uploaded");
  if (!held_none) return std::unexpected(held_none.error());

  for (const auto& file : files) {
    const std::string name = file.filename().string();
    const std::string remote = fmt::format("{}/{}", kBoardDataDir, name);
    const auto copied = context.run(station::deploy::scp_arguments(*target, file.string(), remote),
                                    fmt::format("scp -> {}", remote), kCopyTimeout);
    if (copied.status != 0 && *held_none)
      return std::unexpected(fmt::format(
          "failed to upload {}: {} (the files copied before it are already live; the board held no calibration "
          "before this upload, so {} holds none and there is nothing to go back to: {} now holds only part of this "
          "package until a whole upload completes it)",
          name, output_summary(copied), backup_dir_for(id), kBoardDataDir));
    if (copied.status != 0)
      return std::unexpected(fmt::format(
          "failed to upload {}: {} (the files copied before it are already live: restore {} to go back)", name,
          output_summary(copied), backup_dir_for(id)));
  }

  const auto restart = ssh_board(context, *target, restart_command(), kRestartTimeout);
  if (restart.status != 0)
    return std::unexpected(fmt::format(
        "calibration files uploaded to {} (the old calibration was backed up to {}), but {}", kBoardDataDir,
        backup_dir_for(id), restart_trouble(restart)));
  context.clock->sleep_for(kSettleAfterRestart);
  return fmt::format(
      "calibration files uploaded to {} and the service restarted (the old calibration was backed up to {})",
      kBoardDataDir, backup_dir_for(id));
}

std::expected<std::string, std::string> list_calibration_backups(const BoardCalibrationContext& context,
                                                                 std::string_view board_host) {
  auto target = board_target(board_host);
  if (!target) return std::unexpected(target.error());
  const auto listed = ssh_board(context, *target, kListingScript, kListingTimeout);
  if (listed.status != 0)
    return std::unexpected(fmt::format("failed to read the calibration backup list: {}", output_summary(listed)));
  return backup_listing_json(parse_backup_listing(listed.stdout_text));
}

std::expected<std::string, std::string> restore_calibration(const BoardCalibrationContext& context,
                                                            std::string_view board_host,
                                                            std::string_view backup_dir) {
  auto target = board_target(board_host);
  if (!target) return std::unexpected(target.error());
  if (!backup_dir.starts_with('/') || has_control(backup_dir))
    return std::unexpected(fmt::format(
        "invalid backupDir {}: give an absolute directory on the board, as list_calibration_backups shows it",
        escaped(backup_dir)));

  const std::string id = now_identifier(context);
  const auto held_none = back_up(context, *target, id, "restored");
  if (!held_none) return std::unexpected(held_none.error());

  // Each step's own words reach the reply: a missing ini, a failed copy, a
  // failed restart. The glob stays outside the quotes. The restart goes on
  // its own, so its failure is known to come after the copies.
  const std::string from = shell_quote(backup_dir);
  const std::string data = shell_quote(kBoardDataDir);
  const std::string command = fmt::format(
      "[ -f {0}/stereo_calib.ini ] || {{ echo \"MISSING stereo_calib.ini\" >&2; exit {2}; }}; mkdir -p {1} && "
      "cp -f {0}/stereo_calib*.* {1}/ && if [ -e {0}/manifest.json ]; then cp -f {0}/manifest.json {1}/; fi",
      from, data, kNothingCopied);
  const auto restored = ssh_board(context, *target, command, kRestoreTimeout);
  // Only the guard's status comes before the first copy; any other failure
  // (a full disk, a time-out, a lost connection) may come after some of them.
  if (restored.status == kNothingCopied)
    return std::unexpected(fmt::format("restore failed: {}", output_summary(restored)));
  if (restored.status != 0 && *held_none)
    return std::unexpected(fmt::format(
        "restore failed: {} (returned {}); some files may already have been copied from {}, so {} may now hold part "
        "of the backup's files, and the service was not restarted; the board held no calibration before the "
        "restore, so {} holds none and there is nothing to put back: {} holds at most part of {} until a whole "
        "restore of it completes it",
        output_summary(restored), restored.status, escaped(backup_dir), kBoardDataDir, backup_dir_for(id),
        kBoardDataDir, escaped(backup_dir)));
  if (restored.status != 0)
    return std::unexpected(fmt::format(
        "restore failed: {} (returned {}); some files may already have been copied from {}, so {} may now hold a "
        "mix of the backup's files and the ones they replace, and the service was not restarted; the calibration "
        "before the restore was backed up to {}: restore {} to put it back",
        output_summary(restored), restored.status, escaped(backup_dir), kBoardDataDir, backup_dir_for(id),
        backup_dir_for(id)));
  const auto restart = ssh_board(context, *target, restart_command(), kRestartTimeout);
  if (restart.status == kTimedOut)
    return std::unexpected(fmt::format(
        "the calibration files from {} were copied into {} (the calibration before the restore was backed up to "
        "{}), but {}",
        escaped(backup_dir), kBoardDataDir, backup_dir_for(id), restart_trouble(restart)));
  if (restart.status != 0)
    return std::unexpected(fmt::format(
        "restore failed: the calibration files from {} were already copied into {} (the calibration before the "
        "restore was backed up to {}), but {}",
        escaped(backup_dir), kBoardDataDir, backup_dir_for(id), restart_trouble(restart)));
  return fmt::format("restored calibration files from {} and restarted the service", backup_dir);
}

}  // namespace device_management
