/*
 * Carries out an upload or a rollback on the board as a fixed chain of remote steps, each with its
 * own time limit, and turns every failure into a DeployError. Failures up to and including the
 * backup come back as DeployRefused, whose messages say the board's files were untouched. Failures
 * from the swap onward come back as DeployAfterSwap, carrying the plan's backup directory and a
 * rollback hint. Both paths resolve the host first, record the board's pid set before changing
 * anything, run the reload in background mode, and then re-address, confirm against the old pids
 * and count the host's UVC nodes.
 */
#include "app/station/deploy/deployer.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/station/deploy/confirmation.h"
#include "app/station/deploy/discovery.h"
#include "app/station/deploy/remote_shell.h"
#include "app/station/deploy/sha256_file.h"
#include "calib/package_check.h"

namespace station::deploy {
namespace {

// Per-step limits in seconds for the remote calls. The copy limit applies to each file's scp
// separately, not to the whole transfer.
constexpr double kMkdirSeconds = 30;
constexpr double kCopySeconds = 120;
constexpr double kChecksumSeconds = 30;
constexpr double kBackupSeconds = 30;
constexpr double kSwapSeconds = 60;
constexpr double kRestoreSeconds = 60;
constexpr double kReloadSeconds = 30;

// Refusals carry a stable code for callers plus a human message; detail defaults to empty.
std::unexpected<DeployError> refused(std::string_view code, std::string message, std::string detail = {}) {
  return std::unexpected(DeployError{DeployRefused{std::string(code), std::move(message), std::move(detail)}});
}

// The backup directory travels with the error so a caller can point at it. In a rollback it is the
// backup being restored.
std::unexpected<DeployError> after_swap(std::string message, std::string detail, const DeployPlan& plan) {
  return std::unexpected(DeployError{DeployAfterSwap{std::move(message), std::move(detail), plan.backup_directory}});
}

std::string joined_lines(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

// Twelve hex characters are enough for the one-line message; the full digests go into the detail
// text.
std::string digest_prefix(std::string_view digest) { return std::string(digest.substr(0, 12)); }

bool has_control_character(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Flags C0 controls and DEL only. Bytes 0x80 and above pass, so UTF-8 letters in a path are
    // allowed.
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// A "." or ".." segment would let a backup text name a directory other than
// the one it spells (outside the backups, even outside /root).
bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  // The <= keeps the segment after the last "/" in the scan. For "/root/..", the segments are "",
  // "root" and "..", so the result is true; "/root/a..b" is false. start moving past size ends the
  // loop.
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

BoardDeployer::BoardDeployer(DeployConfig config, DeployTransport services)
    : config_(std::move(config)), services_(std::move(services)) {}

std::expected<std::string, DeployError> BoardDeployer::resolve_host(const DeployRequest& request,
                                                                    bool configure_host) const {
  // A blank host after trimming skips the text check and leaves the choice to discovery.
  const auto given = trim_text(request.board_host);
  if (!given.empty() && !valid_board_target_text(given))
    return refused(kNoBoardCode,
                   fmt::format("refusing upload: board_host {} is not an IPv4 address or a host name (optionally "
                               "user@host) (the files on the board were not touched)",
                               escape_controls(given)));
  // The discovery services are dereferenced from the shared pointers, so the local, files and
  // clock services must all be set.
  const DiscoveryServices discovery{*services_.local, *services_.files, *services_.clock,
                                    config_.nic_class_directory};
  auto target = resolve_deploy_target(discovery, given, configure_host);
  if (!target) return std::unexpected(std::move(target.error()));
  return std::move(target->host);
}

BoardDeployer::AfterReload BoardDeployer::confirm_after_reload(const DeployRequest& request, const DeployPlan& plan,
                                                               std::string_view old_pids,
                                                               std::vector<std::string>& report) const {
  // Re-addressing is given the request's original host text, not the resolved target.
  readdress_after_reload(config_, services_, request.board_host, report);
  const auto confirmation = evaluate_confirmation(config_, services_, plan, old_pids);
  // Nodes are counted whether or not confirmation succeeded, so both outcomes can report them.
  const auto nodes = count_host_uvc_nodes(*services_.video_nodes, *services_.clock);
  if (!confirmation.confirmed) {
    report.push_back(fmt::format("confirmation command: {}", confirm_command(plan.unit, old_pids)));
    report.push_back(confirmation.reason);
  }
  return {confirmation.confirmed, nodes};
}

DeployResult BoardDeployer::deploy_upload(const std::filesystem::path& package_directory,
                                          const DeployRequest& request) const {
  // A rollback request wins over any package directory. The untrimmed text is passed on, because
  // deploy_rollback trims it itself.
  if (!trim_text(request.restore_backup).empty()) return deploy_rollback(request.restore_backup, request);

  // The self-check runs before any host resolution or board contact, so a bad package never
  // reaches the network.
  const auto check = calib::check_deployable_package(package_directory);
  if (!check.problems.empty()) {
    std::vector<std::string> lines;
    for (const auto& problem : check.problems) lines.push_back("- " + problem.message);
    return refused("deploy_package_incomplete",
                   "refusing upload: the calibration package did not pass the delivery self-check (the files on the "
                   "board were not touched)",
                   joined_lines(lines));
  }
  // scp reads a relative path with ":" before its first "/" as host:path.
  std::error_code error;
  // For example, a relative "a:b/pkg" becomes "/home/u/a:b/pkg", which starts with "/". If
  // absolute fails, the original path is kept.
  auto package = std::filesystem::absolute(package_directory, error);
  if (error) package = package_directory;
  // The error_code overload does not throw; any stat error reads as false and is refused like a
  // missing file.
  for (const auto file : kDeployFiles) {
    if (!std::filesystem::is_regular_file(package / file, error))
      return refused("deploy_package_incomplete",
                     fmt::format("refusing upload: the package directory has no {} (the files on the board were not "
                                 "touched)",
                                 file));
  }

  // A dry run resolves the host without configuring it. Every real upload passes true.
  auto host = resolve_host(request, !request.dry_run);
  if (!host) return std::unexpected(std::move(host.error()));
  // The identifier comes from the wall clock unless the config fixes one, so two uploads in the
  // same second share a backup name.
  const auto plan = build_deploy_plan(config_, *host, deploy_id(config_, services_.clock->wall_now()));
  const auto steps = plan_steps(plan);

  // The dry run returns before any shell call, leaving board_changed false.
  if (request.dry_run) {
    DeployOutcome outcome;
    outcome.message = fmt::format("Upload plan (read-only, board not touched): {}", plan.target);
    outcome.detail = joined_lines(steps);
    outcome.target = plan.target;
    outcome.data_directory = plan.data_directory;
    outcome.plan_steps = steps;
    outcome.dry_run = true;
    return outcome;
  }

  const RemoteShell& shell = *services_.shell;
  // The pid set is taken before anything changes, so confirmation can tell a restarted process
  // from the old one.
  const auto old_pids = old_pid_set(shell, plan.target);

  if (const auto out = shell.run(plan.target, mkdir_command(plan), kMkdirSeconds, false); out.status != 0)
    return refused("deploy_upload_failed",
                   fmt::format("upload failed: cannot reach the board, or creating directories on it failed (returned "
                               "{}); the files on the board were not touched",
                               out.status),
                   output_summary(out));

  std::vector<std::string> report;
  // Files are copied only into the stage directory; the live data directory is untouched until the
  // swap.
  for (const auto& file : plan.files) {
    const auto remote = staged_path(plan, file);
    const auto out = services_.copy->copy(plan.target, (package / file).string(), remote, kCopySeconds);
    if (out.status != 0)
      return refused("deploy_upload_failed",
                     fmt::format("upload failed: {} was not transferred (returned {}); the files on the board were not "
                                 "touched",
                                 file, out.status),
                     output_summary(out));
    report.push_back(fmt::format("uploaded {} -> {}:{}", file, plan.target, remote));
  }

  const auto sums = shell.run(plan.target, checksum_command(plan), kChecksumSeconds, false);
  if (sums.status != 0)
    return refused("deploy_upload_failed",
                   "upload verification failed: the checksums of the staged files cannot be read on the board; the "
                   "files on the board were not touched",
                   output_summary(sums));
  const auto staged = parse_sha256sum_output(sums.stdout_text);
  // Each file is hashed locally after the transfer. A board line with a digest that is not 64
  // characters is dropped when parsed, so that file reads as missing.
  for (const auto& file : plan.files) {
    const auto local = sha256_file_hex(package / file);
    if (!local)
      return refused("deploy_package_incomplete",
                     fmt::format("refusing upload: cannot read the local {} ({}); the files on the board were not "
                                 "touched",
                                 file, local.error().text()));
    const auto found = staged.find(file);
    if (found != staged.end() && found->second == *local) continue;
    const bool missing = found == staged.end();
    return refused("deploy_stage_mismatch",
                   fmt::format("upload verification failed: {} has different contents after transfer (local {}…, "
                               "board {}); the files on the board were not touched",
                               file, digest_prefix(*local), missing ? "missing" : digest_prefix(found->second) + "…"),
                   fmt::format("{}: local={} staged={}", file, *local, missing ? "(missing)" : found->second));
  }

  // The backup still counts as a refusal because the live files have not been swapped yet.
  if (const auto out = shell.run(plan.target, backup_command(plan), kBackupSeconds, false); out.status != 0)
    return refused("deploy_backup_failed",
                   fmt::format("backup failed: the old calibration was not backed up (returned {}); the files on the "
                               "board were not touched",
                               out.status),
                   output_summary(out));

  // From here on, failures are after_swap: the live directory may be partly replaced, and the hint
  // names the rollback command.
  if (const auto out = shell.run(plan.target, swap_command(plan), kSwapSeconds, false); out.status != 0)
    return after_swap(fmt::format("swap failed: some files have already been swapped (returned {}); the board's "
                                  "calibration may already be the new data, the old data is in {}",
                                  out.status, plan.backup_directory),
                      rollback_hint(output_summary(out), plan), plan);
  // An empty pid set is left out of the report rather than printed blank.
  if (!old_pids.empty()) report.push_back(fmt::format("pid set before the swap: {}", old_pids));

  // The reload runs in background mode, and only its exit status is judged; whether the app came
  // back is decided by confirmation.
  if (const auto out = shell.run(plan.target, plan.reload_command, kReloadSeconds, true); out.status != 0)
    return after_swap(fmt::format("the files were swapped, but the reload command returned {}; the board is still "
                                  "running the old program",
                                  out.status),
                      rollback_hint(output_summary(out), plan), plan);

  // On failure, confirm_after_reload has already appended the confirmation command and reason, so
  // the hint shows them.
  const auto [confirmed, nodes] = confirm_after_reload(request, plan, old_pids, report);
  if (!confirmed) {
    report.push_back(fmt::format("UVC nodes on the host side: {} (the process on the board did not start)", nodes));
    return after_swap(fmt::format("uploaded and swapped, but the app on {} did not start within {}s (the board's "
                                  "calibration is already the new data)",
                                  plan.target, seconds_text(config_.app_wait_seconds)),
                      rollback_hint(joined_lines(report), plan), plan);
  }
  report.push_back(fmt::format("backup: {}", plan.backup_directory));
  report.push_back(fmt::format("files swapped in: {}", fmt::join(plan.files, ", ")));
  report.push_back(fmt::format("reload: {}", plan.reload_command));
  report.push_back(fmt::format("UVC nodes on the host side: {}", nodes));

  DeployOutcome outcome;
  outcome.message = fmt::format("uploaded to the board and loaded: {} is running the new calibration parameters",
                                plan.target);
  outcome.detail = joined_lines(report);
  outcome.target = plan.target;
  outcome.data_directory = plan.data_directory;
  outcome.backup_directory = plan.backup_directory;
  outcome.swapped_files = plan.files;
  outcome.plan_steps = steps;
  outcome.host_video_nodes = nodes;
  // Both flags are set only on this path, after every step and the confirmation succeeded.
  outcome.board_changed = true;
  outcome.app_confirmed = true;
  return outcome;
}

DeployResult BoardDeployer::deploy_rollback(std::string_view backup, const DeployRequest& request) const {
  // The text is trimmed before every check, so surrounding spaces are not treated as part of the
  // path.
  const auto given = trim_text(backup);
  if (given.empty())
    return refused("deploy_restore_incomplete",
                   "refusing rollback: no backup directory given (the files on the board were not touched)");
  // A relative path or control characters are refused; escape_controls keeps the echoed text
  // printable in the message.
  if (!given.starts_with('/') || has_control_character(given))
    return refused("deploy_restore_incomplete",
                   fmt::format("refusing rollback: the backup directory must be an absolute path on the board, got {} "
                               "(the files on the board were not touched)",
                               escape_controls(given)));
  // For example, "/root/calib-backup-x/../../etc" would be refused here.
  if (has_dot_segment(given))
    return refused("deploy_restore_incomplete",
                   fmt::format("refusing rollback: the backup directory must not contain \".\" or \"..\" segments, "
                               "got {} (the files on the board were not touched)",
                               escape_controls(given)));

  // A rollback always resolves with host configuration on; it has no dry-run branch.
  auto host = resolve_host(request, true);
  if (!host) return std::unexpected(std::move(host.error()));
  const auto plan = build_deploy_plan(config_, *host, deploy_id(config_, services_.clock->wall_now()), given);
  const RemoteShell& shell = *services_.shell;
  const auto old_pids = old_pid_set(shell, plan.target);

  // Only the guard's status 3 comes before the first copy; any other failure
  // (a copy, a time-out, a lost connection) may come after some of them.
  if (const auto out = shell.run(plan.target, restore_command(plan), kRestoreSeconds, false); out.status == 3)
    return refused("deploy_restore_incomplete",
                   "rollback failed: the backup directory is missing files (the guard refused before **any** copy) "
                   "(returned 3); the files on the board were not touched",
                   output_summary(out));
  else if (out.status != 0)
    return after_swap(fmt::format("rollback failed: the backup was not copied back completely (returned {}); some "
                                  "files may already have been copied back from {}, so the board's calibration may "
                                  "be a mix of the backup and the files it replaces",
                                  out.status, plan.backup_directory),
                      rollback_hint(output_summary(out), plan), plan);

  // The reload runs only after the restore command returned 0.
  if (const auto out = shell.run(plan.target, plan.reload_command, kReloadSeconds, true); out.status != 0)
    return after_swap(fmt::format("the old calibration was copied back, but the reload command returned {}; the board "
                                  "must restart to use the old calibration",
                                  out.status),
                      rollback_hint(output_summary(out), plan), plan);

  std::vector<std::string> report;
  const auto [confirmed, nodes] = confirm_after_reload(request, plan, old_pids, report);
  if (!confirmed) {
    report.push_back(fmt::format("UVC nodes on the host side: {}", nodes));
    return after_swap(fmt::format("the old calibration was copied back, but the app on {} did not start within {}s",
                                  plan.target, seconds_text(config_.app_wait_seconds)),
                      rollback_hint(joined_lines(report), plan), plan);
  }
  // The report names the trimmed backup text, the same text the plan restored from.
  report.push_back(fmt::format("backup: {}", given));
  report.push_back(fmt::format("reload: {}", plan.reload_command));
  report.push_back(fmt::format("UVC nodes on the host side: {}", nodes));

  DeployOutcome outcome;
  outcome.message = fmt::format(
      "rolled back to the backup and loaded: {} is running the calibration parameters from {}", plan.target, given);
  outcome.detail = joined_lines(report);
  outcome.target = plan.target;
  outcome.data_directory = plan.data_directory;
  // swapped_files stays empty for a rollback; only the backup directory is reported.
  outcome.backup_directory = given;
  outcome.host_video_nodes = nodes;
  outcome.board_changed = true;
  outcome.app_confirmed = true;
  return outcome;
}

}  // namespace station::deploy
