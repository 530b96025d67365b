// Station::upload_calibration and the "station-deploy" thread: refusals
// before anything reaches the board, a read-only plan on the caller's
// thread, or one upload at a time on a detached thread of its own.

#include "app/station/source/upload.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/station/deploy/remote_shell.h"
#include "app/station/ipc/command_args.h"
#include "app/station/source/station.h"
#include "app/station/state/gates.h"
#include "base/overloaded.h"
#include "base/thread.h"

namespace station {
namespace {

using base::json::Value;

// Used both as the log line and as the error message of every deploying refusal.
constexpr std::string_view kDeployingMessage =
    "An upload is already in progress, please wait: a second upload is **not queued** (all it would get is a "
    "directory name that will never be generated);progress and outcome are in the snapshot's deploy.state / "
    "deploy.line";
constexpr std::string_view kBusyWithRunMessage =
    "Calibration in progress: an upload restarts the board application and tears down the capture channel that is "
    "currently running; upload after this run finishes(this is a **refusal**, not a queue: the upload re-registers "
    "the board's USB gadget)";
constexpr std::string_view kNoResultMessage =
    "No calibration result yet: finish a calibration run before uploading (once a run finishes, the snapshot's "
    "result gives run_dir)";

// Error codes are static texts; the deployer's own codes map onto these.
constexpr std::array<std::string_view, 7> kDeployerCodes{
    "deploy_no_board",       "deploy_package_incomplete", "deploy_upload_failed",     "deploy_stage_mismatch",
    "deploy_backup_failed", "deploy_restore_incomplete",  "deploy_unavailable"};

// Returns the array's own element, so the view points at static storage and not at the refusal's
// string. Example: "deploy_stage_mismatch" comes back as itself, while any code not in the list
// becomes "deploy_failed".
std::string_view static_code(std::string_view code) {
  for (const std::string_view known : kDeployerCodes) {
    if (known == code) return known;
  }
  return "deploy_failed";
}

// Reached only with an owner other than Nobody, because the caller checks that first. Every
// remaining activity falls to "handoff".
std::string_view owner_word(StationActivity owner) {
  switch (owner) {
    case StationActivity::Calibration: return "run";
    case StationActivity::Teaching: return "teaching";
    case StationActivity::ManualWindow: return "manual";
    default: return "handoff";
  }
}

// "{parent}/{name}", or the name alone without a named parent.
std::string package_name(const std::filesystem::path& package) {
  // A path with a trailing separator has an empty filename, so it is trimmed first:
  // "/runs/r1/calib/" becomes "/runs/r1/calib" and gives "r1/calib". A bare "calib" has no parent
  // and gives "calib".
  std::filesystem::path trimmed = package;
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  const std::string name = trimmed.filename().string();
  const std::string parent = trimmed.parent_path().filename().string();
  return parent.empty() ? name : fmt::format("{}/{}", parent, name);
}

}  // namespace

std::string_view deploy_state_name(DeployState state) {
  switch (state) {
    case DeployState::idle: return "idle";
    case DeployState::deploying: return "deploying";
    case DeployState::done: return "done";
    case DeployState::failed: return "failed";
  }
  // Reached only for a value outside the four enumerators.
  return "idle";
}

// Both fields are copied under one lock, so the line and state always come from the same moment.
DeployStatusLine deploy_status_line(DeployStatus& status) {
  std::lock_guard lock(status.mutex);
  return {status.line, status.state};
}

// Both branches write under the status mutex, so a reader never sees a mix of the old and new
// outcome.
void record_upload_outcome(DeployStatus& status, const deploy::DeployResult& result) {
  std::lock_guard lock(status.mutex);
  if (result) {
    status.state = DeployState::done;
    status.line = result->message;
    status.detail = result->detail;
    status.target_or_code = result->target;
    status.board_changed = result->board_changed;
    status.app_confirmed = result->app_confirmed;
    return;
  }
  status.state = DeployState::failed;
  std::visit(base::Overloaded{
                 [&](const deploy::DeployRefused& refused) {
                   status.line = refused.message;
                   status.detail = refused.detail;
                   status.target_or_code = refused.code;
                   // A refusal is recorded as leaving the board unchanged; the after-swap branch
                   // records it as changed.
                   status.board_changed = false;
                 },
                 [&](const deploy::DeployAfterSwap& after) {
                   status.line = after.message;
                   status.detail = after.detail;
                   status.target_or_code = "deploy_failed_after_swap";
                   status.board_changed = true;
                 },
             },
             result.error());
  // Cleared for both kinds of failure, so an earlier done does not keep claiming a confirmed
  // application.
  status.app_confirmed = false;
}

std::vector<std::string> package_problem_lines(const calib::PackageCheck& check) {
  std::vector<std::string> lines;
  lines.reserve(check.problems.size());
  // Two problems become "- a" and "- b"; the caller joins them with newlines.
  for (const calib::PackageProblem& problem : check.problems) lines.push_back(fmt::format("- {}", problem.message));
  return lines;
}

// Logs the failure on the station, then builds the coded error. The detail is left out when
// trimming leaves nothing.
CameraLinkError upload_failure_line(const deploy::DeployError& error, Station& station) {
  return std::visit(base::Overloaded{
                        [&](const deploy::DeployRefused& refused) {
                          station.log(fmt::format("'Upload calibration' failed: {}", refused.message));
                          return CameraLinkError::coded(
                              refused.message, static_code(refused.code),
                              deploy::trim_text(refused.detail).empty() ? std::nullopt
                                                                        : std::optional(refused.detail));
                        },
                        [&](const deploy::DeployAfterSwap& after) {
                          station.log(fmt::format("'Upload calibration' failed: {}", after.message));
                          return CameraLinkError::coded(
                              after.message, "deploy_failed_after_swap",
                              deploy::trim_text(after.detail).empty() ? std::nullopt : std::optional(after.detail));
                        },
                    },
                    error);
}

// The job is taken by value, so its shared pointers keep the deployer and status alive for as long
// as the thread runs. A restore passes the request's backup path to deploy_rollback.
void run_upload_job(UploadJob job) {
  const deploy::DeployResult result = job.restore
                                          ? job.deployer->deploy_rollback(job.request.restore_backup, job.request)
                                          : job.deployer->deploy_upload(job.package_dir, job.request);
  record_upload_outcome(*job.status, result);
}

std::expected<Value, CameraLinkError> Station::upload_calibration(deploy::DeployRequest request) {
  const auto refuse_deploying = [&] {
    push_log_line(kDeployingMessage);
    return std::unexpected(CameraLinkError::coded(std::string(kDeployingMessage), "deploy_deploying"));
  };
  // A first check without holding the lock across later steps. It is repeated at 574 under the
  // same lock that sets deploying, since two callers can both pass here.
  if (deploy_status_line(*deploy_status_).state == DeployState::deploying) return refuse_deploying();
  // A running calibration is checked before arm owners, so it gets its own code path and message.
  if (run_.running->load()) {
    push_log_line(kBusyWithRunMessage);
    return std::unexpected(CameraLinkError::coded(std::string(kBusyWithRunMessage), "deploy_busy"));
  }
  {
    StationActivity owner = StationActivity::Nobody;
    std::string reason;
    {
      // Owner and reason are read under one lock, so they describe the same fields.
      std::lock_guard lock(shared_->mutex);
      owner = station_activity(shared_->fields);
      reason = std::string(station::arm_busy_reason(shared_->fields));
    }
    if (owner != StationActivity::Nobody) {
      // The log line is skipped when there is no reason text; the error is returned either way.
      if (!reason.empty()) log(fmt::format("'Upload calibration' refused: {}", reason));
      return std::unexpected(CameraLinkError::coded(
          fmt::format("{} (currently '{}')",
                      "Teaching/manual in progress: upload after it ends (an upload re-registers the board's USB "
                      "gadget,so the capture channel disappears)",
                      owner_word(owner)),
          "deploy_busy"));
    }
  }

  // A restore skips the result and package checks, and package stays empty.
  const bool restore = !deploy::trim_text(request.restore_backup).empty();
  std::filesystem::path package;
  if (!restore) {
    const std::optional<RunResult> result = last_run_result();
    if (!result) {
      push_log_line(kNoResultMessage);
      return std::unexpected(CameraLinkError::coded(std::string(kNoResultMessage), "deploy_no_result"));
    }
    if (!result->ok) {
      log(fmt::format("'Upload calibration' refused: {}", result->line));
      return std::unexpected(CameraLinkError::coded(
          "This calibration did not pass the gate, so it cannot be uploaded (upload only after a successful "
          "recalibration)",
          "deploy_result_not_ok", fmt::format("last round's outcome: {} (run_dir {})", result->line, result->run_dir)));
    }
    // Checks the finished run's package; each problem found becomes one detail line in the
    // refusal.
    const calib::PackageCheck check = calib::check_deployable_package(result->package_dir);
    if (!check.problems.empty()) {
      log(fmt::format("'Upload calibration' refused: the package failed the delivery self-check ({} problems)",
                      check.problems.size()));
      return std::unexpected(CameraLinkError::coded(
          "The calibration package did not pass the delivery self-check, so it cannot be uploaded (the files on the "
          "board were not touched)",
          "deploy_package_incomplete", fmt::format("{}", fmt::join(package_problem_lines(check), "\n"))));
    }
    package = result->package_dir;
  }

  // Runs the deployer on the caller's thread and never writes the status. "state" reports whatever
  // the status already held.
  if (request.dry_run) {
    const deploy::DeployResult planned = deployer_->deploy_upload(package, request);
    if (!planned) return std::unexpected(upload_failure_line(planned.error(), *this));
    log(fmt::format("'Upload calibration' (read-only plan): {}", planned->message));
    Value commands = Value::array();
    for (const std::string& step : planned->plan_steps) commands.push_back(step);
    return Value{{"deploy", "planned"},
                 {"state", std::string(deploy_state_name(deploy_status_line(*deploy_status_).state))},
                 {"board_host", planned->target},
                 {"commands", std::move(commands)},
                 {"note", planned->message}};
  }

  {
    // Check and set happen under one lock, so only one caller can move the status to deploying.
    std::unique_lock lock(deploy_status_->mutex);
    if (deploy_status_->state == DeployState::deploying) {
      lock.unlock();
      return refuse_deploying();
    }
    deploy_status_->state = DeployState::deploying;
    deploy_status_->line = "Uploading calibration to the board...";
  }

  // Copied before the request is moved into the job, because the start log below still needs it.
  const std::string backup = request.restore_backup;
  UploadJob job{.request = std::move(request),
                .package_dir = package,
                .restore = restore,
                .deployer = deployer_,
                .status = deploy_status_};
  auto thread = base::spawn_named("station-deploy", [job = std::move(job)](std::stop_token) mutable {
    run_upload_job(std::move(job));
  });
  // If the thread cannot start, a failure is recorded right away. Otherwise the status would stay
  // deploying and refuse every later upload.
  if (!thread) {
    const deploy::DeployError error = deploy::DeployRefused{
        "deploy_unavailable",
        fmt::format("cannot start the upload thread ({}): the files on the board were not touched",
                    thread.error().text()),
        ""};
    CameraLinkError reply = upload_failure_line(error, *this);
    record_upload_outcome(*deploy_status_, std::unexpected(error));
    return std::unexpected(std::move(reply));
  }
  // The thread holds its own references; nobody waits for it.
  thread->detach();

  log(fmt::format("'Upload calibration': {}",
                  restore ? fmt::format("starting to copy backup {} back to the board", backup)
                          : fmt::format("starting to upload {}", package_name(package))));
  // Re-read after the thread started, so the reply may already show done.
  const DeployStatusLine now = deploy_status_line(*deploy_status_);
  return Value{{"deploy", "started"},
               {"state", std::string(deploy_state_name(now.state))},
               {"line", now.line},
               {"note", "The upload has started on a background thread: progress and outcome are in the snapshot's "
                        "deploy.state/deploy.line, multi-line detail is in log; after the replacement it **asks "
                        "systemd** to confirm the application really came back"}};
}

}  // namespace station

namespace station {

// Each argument's parse error is returned as it is. Host and backup default to empty and are
// trimmed; dry_run defaults to false.
std::expected<base::json::Value, CameraLinkError> Station::deploy_command(const base::json::Value& args) {
  deploy::DeployRequest request;
  auto host = arg_opt_string(args, "board_host");
  if (!host) return std::unexpected(std::move(host.error()));
  auto backup = arg_opt_string(args, "restore_backup");
  if (!backup) return std::unexpected(std::move(backup.error()));
  auto dry_run = arg_bool(args, "dry_run");
  if (!dry_run) return std::unexpected(std::move(dry_run.error()));
  request.board_host = deploy::trim_text(host->value_or(""));
  request.restore_backup = deploy::trim_text(backup->value_or(""));
  request.dry_run = dry_run->value_or(false);
  // The check runs after trimming, so a backup of only spaces counts as none given.
  if (request.dry_run && !request.restore_backup.empty()) {
    return std::unexpected(CameraLinkError::coded(
        "parameters dry_run and restore_backup cannot be given together: 'plan only' and 'really copy the backup "
        "back' are two different things",
        "invalid_args"));
  }
  return upload_calibration(std::move(request));
}

}  // namespace station
