/*
 * Builds a board deployment plan and the remote shell lines that carry it out. The lines create
 * the directories, list the staged files' SHA-256 digests for parse_sha256sum_output, copy the
 * current files aside, move the staged ones in, and copy a backup back. plan_steps lists them in
 * run order for display, and rollback_hint tells the operator how to undo. Directory paths are
 * shell-quoted, but the file list is joined with spaces, unquoted, so its names must be plain
 * words.
 */
#include "app/station/deploy/deploy_plan.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/station/deploy/confirmation.h"
#include "app/station/deploy/remote_shell.h"
#include "base/json.h"

namespace station::deploy {
namespace {

// Drops every trailing slash: "/data//" becomes "/data", and "/" becomes empty.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Lower-case only: the digest is lower-cased before it is checked.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string file_list(const DeployPlan& plan) { return fmt::format("{}", fmt::join(plan.files, " ")); }

// Accepts 1 to 32 characters: a lowercase letter or underscore first, then lowercase letters,
// digits, underscores or hyphens, e.g. "root" or "_svc-1", but not "Root" or "1abc".
bool valid_user(std::string_view user) {
  if (user.empty() || user.size() > 32) return false;
  const auto lower = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  if (!lower(user.front())) return false;
  for (char c : user.substr(1)) {
    if (!lower(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

}  // namespace

DeployConfig default_deploy_config() { return DeployConfig{}; }

std::string board_ssh_target(std::string_view host) {
  // A host that already names a user is used as it is; otherwise the user is root.
  if (host.find('@') != std::string_view::npos) return std::string(host);
  return fmt::format("root@{}", host);
}

bool valid_board_target_text(std::string_view trimmed) {
  // Splits at the first @: the part before must be a valid user, the rest a valid host.
  const auto at = trimmed.find('@');
  if (at == std::string_view::npos) return valid_board_host(trimmed);
  return valid_user(trimmed.substr(0, at)) && valid_board_host(trimmed.substr(at + 1));
}

std::string escape_controls(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes and DEL become \xNN, so a newline becomes "\x0a"; bytes from 0x80 up pass
    // unchanged, so UTF-8 text survives.
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string timestamp_identifier(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  // Times before the epoch are clamped to it; the result is YYYYMMDD-HHMMSS in UTC, so identifiers
  // sort by time.
  const std::time_t since_epoch = seconds < 0 ? 0 : static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&since_epoch, &utc);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

std::string deploy_id(const DeployConfig& config, std::chrono::system_clock::time_point wall_now) {
  // A fixed identifier that is not blank after trimming replaces the timestamp.
  if (auto fixed = trim_text(config.fixed_identifier); !fixed.empty()) return fixed;
  return timestamp_identifier(wall_now);
}

DeployPlan build_deploy_plan(const DeployConfig& config, std::string_view host, std::string_view id,
                             std::string_view rollback_backup) {
  DeployPlan plan;
  plan.target = board_ssh_target(host);
  plan.data_directory = without_trailing_slashes(config.data_directory);
  // A backup directory given by the caller is used instead of the timestamped
  // "{home}/calib-backup-{id}".
  if (auto backup = trim_text(rollback_backup); !backup.empty()) {
    plan.backup_directory = without_trailing_slashes(std::move(backup));
  } else {
    plan.backup_directory = without_trailing_slashes(
        fmt::format("{}/calib-backup-{}", without_trailing_slashes(config.home_directory), id));
  }
  // The stage directory is a hidden directory inside the data directory, named by the id.
  plan.stage_directory = fmt::format("{}/.deploy-{}", plan.data_directory, id);
  plan.unit = config.unit;
  plan.files.assign(kDeployFiles.begin(), kDeployFiles.end());
  plan.reload_command = trim_text(config.reload_command);
  // A blank reload command falls back to the default.
  if (plan.reload_command.empty()) plan.reload_command = kDefaultReloadCommand;
  return plan;
}

// The backup directory is made with a plain mkdir: an existing one (another
// upload in the same second) must never be overwritten with new files.
std::string mkdir_command(const DeployPlan& plan) {
  // The data and stage directories may already exist; && stops before the backup mkdir if either
  // cannot be made, and a second run with the same id fails at that last mkdir.
  return fmt::format("mkdir -p {} {} && mkdir {}", shell_quote(plan.data_directory), shell_quote(plan.stage_directory),
                     shell_quote(plan.backup_directory));
}

std::string checksum_command(const DeployPlan& plan) {
  // Runs inside the stage directory, so sha256sum prints bare file names.
  return fmt::format("cd {} && sha256sum {}", shell_quote(plan.stage_directory), file_list(plan));
}

// A loop's status is its last iteration's: without "|| exit 1" a failed
// copy of an early file would pass and the swap would lose its old version.
std::string backup_command(const DeployPlan& plan) {
  const auto backup = shell_quote(plan.backup_directory);
  const auto data = shell_quote(plan.data_directory);
  // Files missing on the board are skipped, so a first deploy backs up nothing for them; ls -1
  // then lists what the backup holds.
  return fmt::format("mkdir -p {0} && for f in {1}; do if [ -e {2}/$f ]; then cp -p {2}/$f {0}/$f || exit 1; fi; done && ls -1 {0}",
                     backup, file_list(plan), data);
}

std::string swap_command(const DeployPlan& plan) {
  // A failed mv makes exit 1 end the whole shell before sync; otherwise rmdir removes the stage
  // directory only when it is empty, its error is silenced, and the command's status is that of
  // sync.
  return fmt::format("for f in {0}; do mv -f {1}/$f {2}/$f || exit 1; done && rmdir {1} 2>/dev/null; sync",
                     file_list(plan), shell_quote(plan.stage_directory), shell_quote(plan.data_directory));
}

std::string restore_command(const DeployPlan& plan) {
  // Checks that every file exists in the backup before copying any, so an incomplete backup exits
  // 3 with a MISSING line and leaves the data untouched.
  return fmt::format(
      "for f in {0}; do [ -f {1}/$f ] || {{ echo MISSING $f >&2; exit 3; }}; done && for f in {0}; do cp -p {1}/$f "
      "{2}/$f || exit 1; done && sync",
      file_list(plan), shell_quote(plan.backup_directory), shell_quote(plan.data_directory));
}

std::string staged_path(const DeployPlan& plan, std::string_view file) {
  return fmt::format("{}/{}", plan.stage_directory, file);
}

std::vector<std::string> plan_steps(const DeployPlan& plan) {
  // The confirmation step is built with no old pid set, since none is known before the run.
  std::vector<std::string> steps{mkdir_command(plan)};
  for (const auto& file : plan.files)
    steps.push_back(fmt::format("scp {} -> {}:{}", file, plan.target, staged_path(plan, file)));
  steps.push_back(checksum_command(plan));
  steps.push_back(backup_command(plan));
  steps.push_back(swap_command(plan));
  steps.push_back(pid_query_text());
  steps.push_back(plan.reload_command);
  steps.push_back(confirm_command(plan.unit, ""));
  return steps;
}

// Written by the JSON writer, so a backup text holding a quote cannot forge
// the command the operator is told to paste.
std::string rollback_hint(std::string_view text, const DeployPlan& plan) {
  base::json::Ordered command;
  command["name"] = "deploy";
  // The JSON command lists name before args.
  command["args"]["restore_backup"] = plan.backup_directory;
  command["args"]["board_host"] = plan.target;
  const auto hint = "rollback (copy the old calibration back and reload): " + base::json::dump_compact(command);
  // With blank text, only the hint is returned.
  if (trim_text(text).empty()) return hint;
  return fmt::format("{}\n{}", text, hint);
}

std::map<std::string, std::string> parse_sha256sum_output(std::string_view text) {
  std::map<std::string, std::string> digests;
  std::size_t start = 0;
  // The <= makes the text after the last newline a line as well, even when it is empty.
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    const auto line = text.substr(start, end - start);
    start = end + 1;
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      const auto word_start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > word_start) words.push_back(line.substr(word_start, i - word_start));
    }
    // Lines with fewer than two words are skipped.
    if (words.size() < 2) continue;
    std::string digest(words.front());
    // The digest is lower-cased, so upper-case hex digests are accepted too.
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only a digest: a line of anything else is no checksum of any file.
    if (digest.size() != 64 || !std::ranges::all_of(digest, is_hex_digit)) continue;
    auto name = words.back();
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    digests[std::string(name)] = std::move(digest);
  }
  return digests;
}

}  // namespace station::deploy
