// The station's calibration upload with the board deployer over scripted
// board services (no process runs): the refusals before the board, a restore,
// a dry run, real uploads to done and to failed, one upload at a time, and
// outside texts that must never reach a remote command.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>

#include "app/station/config/tests/config_text.h"
#include "app/station/deploy/confirmation.h"
#include "app/station/deploy/remote_shell.h"
#include "app/station/deploy/sha256_file.h"
#include "app/station/deploy/tests/deploy_package.h"
#include "app/station/deploy/tests/scripted_board.h"
#include "app/station/deploy/tests/scripted_services.h"
#include "app/station/ipc/snapshot_json.h"
#include "app/station/source/station.h"
#include "app/station/source/tests/run_station_fixture.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using namespace deploy;
using namespace deploy::testing_support;
using base::json::Value;

// Holds every board command until let go, so an upload stays "deploying".
class HeldShell final : public RemoteShell {
 public:
  // Wraps the scripted shell, so every command the held shell lets through is still answered and
  // recorded by the same book that the tests inspect.
  explicit HeldShell(std::shared_ptr<const RemoteShell> inner) : inner_(std::move(inner)) {}
  // Each caller blocks until let_go has run, then forwards to the inner shell. The lock is
  // released before forwarding, so a slow inner command never keeps let_go or other callers
  // waiting on the mutex.
  CommandOutput run(std::string_view target, std::string_view command, double timeout, bool background) const override {
    std::unique_lock lock(mutex_);
    held_.wait(lock, [&] { return !holding_; });
    lock.unlock();
    return inner_->run(target, command, timeout, background);
  }
  // holding_ never goes back to true, so every later call passes straight through. notify_all
  // wakes every call that is already waiting, not just one.
  void let_go() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    held_.notify_all();
  }

 private:
  std::shared_ptr<const RemoteShell> inner_;
  // Mutable because run is const but has to wait on and lock these members.
  mutable std::mutex mutex_;
  mutable std::condition_variable held_;
  // Starts true, so the very first board command of an upload blocks.
  bool holding_ = true;
};

class StationUpload : public testing::RunStation {
 protected:
  // Scripts the board's answers for the checksum, pid, confirm and unit queries, so that an upload
  // of a good package can reach done. Tests that need a failure replace one answer in the book.
  void SetUp() override {
    RunStation::SetUp();
    // An empty string is the success value here; any other text fails the setup before a station
    // opens.
    ASSERT_EQ(write_calibration_package(package), "");
    config.fixed_identifier = "test-1";
    config.app_wait_seconds = 3;
    // Short waits keep the confirm phase of each upload to a fraction of a second.
    config.confirm_interval_seconds = 0.2;
    std::string sums;
    // Builds one line per package file: the hash, two spaces, then the name. The hashes come from
    // the files just written, so the board's scripted checksum answer matches them. A file that
    // cannot be hashed gets "?" and would not match.
    for (const auto file : kDeployFiles) sums += sha256_file_hex(package / file).value_or("?") + "  " + std::string(file) + "\n";
    shell->book.answer(checksum_command(plan), {sums, "", 0});
    // The pid answer "812," is the same text passed to confirm_command below, so the confirm
    // command the deployer builds finds its scripted answer.
    shell->book.answer(pid_query_text(), {"812,\n", "", 0});
    shell->book.answer(confirm_command(plan.unit, "812,"), {"APP_RUNNING\n", "", 0});
    shell->book.answer(unit_query_text(plan.unit), {"active\n", "", 0});
    // Two video nodes; the done test expects the log to end with a count of 2.
    lister->answers = {{"/dev/video0", "/dev/video1"}};
  }

  // With no shell given, the deployer uses the scripted shell directly. OneUploadAtATime passes a
  // HeldShell wrapped around that same shell.
  std::shared_ptr<Station> open_upload(std::shared_ptr<const RemoteShell> board_shell = nullptr) {
    auto deployer = std::make_shared<BoardDeployer>(
        config, DeployTransport{board_shell ? board_shell : shell, copy, local, files, deploy_clock, lister});
    return open_run({}, deployer);
  }

  // Stores the last run result that upload_calibration reads. The failing line is the text the
  // not-ok refusal must quote back.
  void finished_run(Station& station, bool ok, const fs::path& package_dir) {
    station.run_control().result->set(RunResult{.line = ok ? "calibration passed" : "baseline 61.2 mm is outside 50 ± 2",
                                                .run_dir = "/runs/r1",
                                                .package_dir = package_dir.string(),
                                                .ok = ok});
  }

  // Polls at most 1000 times, 10 ms apart (about 10 s). If the status is still deploying after
  // that, it returns the last reading, so a hung upload fails an expectation instead of hanging
  // the test.
  static DeployStatusLine settled(Station& station) {
    for (int i = 0; i < 1000; ++i) {
      const DeployStatusLine now = deploy_status_line(station.deploy_status());
      if (now.state != DeployState::deploying) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return deploy_status_line(station.deploy_status());
  }

  static std::string code_of(Station& station) {
    std::lock_guard lock(station.deploy_status().mutex);
    return station.deploy_status().target_or_code;
  }

  TempTree temp;
  fs::path package = temp.path() / "r1" / "calib";
  DeployConfig config;
  // Built on its own with the same identifier and host that the station's deployer receives, so
  // its command texts (mkdir, swap, checksum) equal the ones the deployer sends to the board.
  DeployPlan plan = build_deploy_plan(DeployConfig{.fixed_identifier = "test-1"}, "10.0.0.5", "test-1");
  std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
  std::shared_ptr<ScriptedCopy> copy = std::make_shared<ScriptedCopy>();
  std::shared_ptr<ScriptedLocal> local = std::make_shared<ScriptedLocal>();
  std::shared_ptr<ScriptedFiles> files = std::make_shared<ScriptedFiles>();
  std::shared_ptr<ScriptedLister> lister = std::make_shared<ScriptedLister>();
  base::ManualClock manual{std::chrono::system_clock::time_point{} + std::chrono::seconds(1797195600)};
  std::shared_ptr<ClockDeployClock> deploy_clock = std::make_shared<ClockDeployClock>(manual);
  const Value to_board{{"board_host", "10.0.0.5"}};
};

// Walks the refusals in the order upload_calibration checks them: deploying, running, arm owner,
// no result, failed result, incomplete package. Each condition is undone before the next one, so
// every case is refused only by its own check.
TEST_F(StationUpload, RefusalsBeforeTheBoard) {
  auto station = open_upload();
  ASSERT_TRUE(station);
  // If a command is unexpectedly accepted, this returns an "internal" error instead of calling
  // error() on a success, so the code checks that follow just fail.
  const auto refused = [&](const Value& args) {
    auto reply = station->command(command::deploy, args);
    EXPECT_FALSE(reply);
    return reply ? CameraLinkError::internal("started") : reply.error();
  };

  {
    // Sets the status directly; no upload thread exists in this test.
    std::lock_guard lock(station->deploy_status().mutex);
    station->deploy_status().state = DeployState::deploying;
  }
  CameraLinkError deploying = refused(to_board);
  EXPECT_EQ(deploying.code(), "deploy_deploying");
  EXPECT_EQ(station->log_lines().back(), deploying.message());
  {
    std::lock_guard lock(station->deploy_status().mutex);
    station->deploy_status().state = DeployState::idle;
  }

  station->run_control().running->store(true);
  CameraLinkError running = refused(to_board);
  EXPECT_EQ(running.code(), "deploy_busy");
  EXPECT_TRUE(running.message().starts_with("Calibration in progress: an upload restarts the board application"));
  EXPECT_EQ(station->log_lines().back(), running.message());
  station->run_control().running->store(false);

  // Each owner sets a single shared field. The station must map that field to the word in the
  // reply and log the matching reason.
  struct Owner {
    std::function<void(StationSharedFields&)> set;
    std::string word, reason;
  };
  const Owner owners[] = {
      {[](StationSharedFields& f) { f.calibration_owner = true; }, "run",
       "Calibrating: the arm is owned by the calibration run, so readings are paused (they resume when it finishes)"},
      {[](StationSharedFields& f) { f.state_code = 3; }, "teaching",
       "Teaching: the arm is owned by the teaching session (it resumes when teaching ends)"},
      {[](StationSharedFields& f) { f.manual_deadline = std::chrono::steady_clock::time_point{}; }, "manual",
       "Manual teaching: torque is released and a hand is holding the arm; click Lock torque (back to the safe pose) "
       "or wait for the automatic retract"},
      {[](StationSharedFields& f) { f.joint_walk_active = true; }, "handoff",
       "The arm is in use by this window (handoff or walk in progress); it resumes shortly"},
  };
  for (const Owner& owner : owners) {
    SCOPED_TRACE(owner.word);
    {
      std::lock_guard lock(station->shared().mutex);
      // Written under the shared mutex, as upload_calibration reads these fields under the same
      // lock.
      owner.set(station->shared().fields);
    }
    CameraLinkError busy = refused(to_board);
    EXPECT_EQ(busy.code(), "deploy_busy");
    // The reply text is the same for every owner; only the quoted word differs.
    EXPECT_EQ(busy.message(), fmt::format("Teaching/manual in progress: upload after it ends (an upload re-registers "
                                          "the board's USB gadget,so the capture channel disappears) (currently '{}')",
                                          owner.word));
    EXPECT_EQ(station->log_lines().back(), "'Upload calibration' refused: " + owner.reason);
    // Resets all fields, so the next owner case sees only its own field set.
    std::lock_guard lock(station->shared().mutex);
    station->shared().fields = StationSharedFields{};
  }

  // Every gate before it is clear now, and no run has finished.
  CameraLinkError none = refused(to_board);
  EXPECT_EQ(none.code(), "deploy_no_result");
  EXPECT_EQ(station->log_lines().back(), none.message());

  finished_run(*station, false, package);
  CameraLinkError not_ok = refused(to_board);
  EXPECT_EQ(not_ok.code(), "deploy_result_not_ok");
  ASSERT_TRUE(not_ok.detail_text() && *not_ok.detail_text());
  EXPECT_EQ(**not_ok.detail_text(), "last round's outcome: baseline 61.2 mm is outside 50 ± 2 (run_dir /runs/r1)");
  EXPECT_EQ(station->log_lines().back(), "'Upload calibration' refused: baseline 61.2 mm is outside 50 ± 2");

  // Removing two files makes the package check report exactly two problems. The detail is
  // therefore "- a\n- b", and the log counts 2.
  fs::remove(package / "manifest.json");
  fs::remove(package / "stereo_calib_left_mesh.bin");
  finished_run(*station, true, package);
  CameraLinkError incomplete = refused(to_board);
  EXPECT_EQ(incomplete.code(), "deploy_package_incomplete");
  ASSERT_TRUE(incomplete.detail_text() && *incomplete.detail_text());
  const std::string& detail = **incomplete.detail_text();
  EXPECT_TRUE(detail.starts_with("- ") && detail.find("\n- ") != std::string::npos) << detail;
  EXPECT_EQ(station->log_lines().back(),
            "'Upload calibration' refused: the package failed the delivery self-check (2 problems)");

  // Every refusal came before the deployer, so neither the shell nor the copy service was ever
  // called.
  EXPECT_TRUE(shell->book.calls().empty());
  EXPECT_TRUE(copy->book.calls().empty());
  // No refusal writes the status, so it is still idle.
  EXPECT_EQ(deploy_status_line(station->deploy_status()).state, DeployState::idle);
}

TEST_F(StationUpload, DryRunLeavesTheStatusAsItWas) {
  auto station = open_upload();
  ASSERT_TRUE(station);
  finished_run(*station, true, package);
  {
    std::lock_guard lock(station->deploy_status().mutex);
    station->deploy_status().state = DeployState::failed;
    station->deploy_status().line = "an earlier failure";
  }
  auto reply = station->command(command::deploy, Value{{"board_host", " 10.0.0.5 "}, {"dry_run", true}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["deploy"], "planned");
  // A dry run reports the current state unchanged; here that is the earlier failure.
  EXPECT_EQ((*reply)["state"], "failed");
  EXPECT_EQ((*reply)["board_host"], "root@10.0.0.5");
  // One entry per plan step, and the first entry is the mkdir command.
  EXPECT_EQ((*reply)["commands"].size(), plan_steps(plan).size());
  EXPECT_EQ((*reply)["commands"][0], mkdir_command(plan));
  EXPECT_EQ(station->log_lines().back(),
            "'Upload calibration' (read-only plan): Upload plan (read-only, board not touched): root@10.0.0.5");
  const DeployStatusLine after = deploy_status_line(station->deploy_status());
  EXPECT_EQ(after.state, DeployState::failed);
  EXPECT_EQ(after.line, "an earlier failure");
  EXPECT_TRUE(shell->book.calls().empty());
}

TEST_F(StationUpload, UploadsToDoneAndTheDetailReachesTheLog) {
  auto station = open_upload();
  ASSERT_TRUE(station);
  finished_run(*station, true, package);
  auto reply = station->command(command::deploy, to_board);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["deploy"], "started");
  // The thread may already have finished before the reply reads the status, so either state is
  // accepted.
  EXPECT_TRUE((*reply)["state"] == "deploying" || (*reply)["state"] == "done") << (*reply)["state"];
  EXPECT_EQ(station->log_lines().back(), "'Upload calibration': starting to upload r1/calib");
  const DeployStatusLine done = settled(*station);
  EXPECT_EQ(done.state, DeployState::done);
  EXPECT_EQ(done.line, "uploaded to the board and loaded: root@10.0.0.5 is running the new calibration parameters");
  EXPECT_EQ(code_of(*station), "root@10.0.0.5");
  auto json = station_snapshot_json(*station);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["deploy"]["state"], "done");
  EXPECT_EQ((*json)["log"].back(), "UVC nodes on the host side: 2");
  // Exactly one swap reached the board.
  EXPECT_EQ(shell->book.count(swap_command(plan)), 1u);
}

// A failure at mkdir happens before anything on the board changed; a failure at swap happens after
// some files may already have moved. Each must leave its own code.
TEST_F(StationUpload, FailuresRecordTheirCodes) {
  struct Case {
    std::string command, code, line_start;
  };
  const Case cases[] = {
      {mkdir_command(plan), "deploy_upload_failed", "upload failed: cannot reach the board"},
      {swap_command(plan), "deploy_failed_after_swap", "swap failed: some files have already been swapped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    shell->book.replace(c.command, {"", "boom\n", 1});
    // A new station per case, so the previous case's status does not carry over.
    auto station = open_upload();
    ASSERT_TRUE(station);
    finished_run(*station, true, package);
    ASSERT_TRUE(station->command(command::deploy, to_board));
    const DeployStatusLine failed = settled(*station);
    EXPECT_EQ(failed.state, DeployState::failed);
    EXPECT_TRUE(failed.line.starts_with(c.line_start)) << failed.line;
    EXPECT_EQ(code_of(*station), c.code);
    shell->book.replace(c.command, {"", "", 0});
  }
}

TEST_F(StationUpload, OneUploadAtATime) {
  // The first upload blocks on its first board command, so it stays deploying while the next
  // commands are tried.
  auto held = std::make_shared<HeldShell>(shell);
  auto station = open_upload(held);
  ASSERT_TRUE(station);
  finished_run(*station, true, package);
  auto first = station->command(command::deploy, to_board);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["state"], "deploying");
  // This line is written to the status before the thread starts, so the reply shows it.
  EXPECT_EQ((*first)["line"], "Uploading calibration to the board...");
  auto second = station->command(command::deploy, to_board);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "deploy_deploying");
  // The deploying check runs before the restore branch, so a restore is refused too.
  auto restore = station->command(command::deploy, Value{{"restore_backup", "/root/calib-backup-1"}});
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().code(), "deploy_deploying");
  held->let_go();
  EXPECT_EQ(settled(*station).state, DeployState::done);
  // Only the released first upload ever reached the swap.
  EXPECT_EQ(shell->book.count(swap_command(plan)), 1u) << "the refused uploads never reached the board";
}

TEST_F(StationUpload, RestoreSkipsTheResultAndPackageChecks) {
  auto station = open_upload();
  ASSERT_TRUE(station);
  // A plan built with the backup path, used only to produce the restore command's text.
  const DeployPlan restore = build_deploy_plan(config, "10.0.0.5", "test-1", "/root/calib-backup-1");
  // No run result is set; a restore still starts, and the padded path is trimmed.
  auto reply = station->command(command::deploy, Value{{"board_host", "10.0.0.5"}, {"restore_backup", " /root/calib-backup-1 "}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["deploy"], "started");
  EXPECT_EQ(station->log_lines().back(),
            "'Upload calibration': starting to copy backup /root/calib-backup-1 back to the board");
  const DeployStatusLine done = settled(*station);
  EXPECT_EQ(done.state, DeployState::done) << done.line;
  EXPECT_EQ(shell->book.count(restore_command(restore)), 1u);
}

// Only the restore's guard (status 3) refuses before any copy; a restore
// that fails later may have changed the board, and the status says so.
TEST_F(StationUpload, ARestoreFailingPartWayMarksTheBoardChanged) {
  struct Case {
    int status;
    std::string code;
    bool board_changed;
  };
  const DeployPlan restore = build_deploy_plan(config, "10.0.0.5", "test-1", "/root/calib-backup-1");
  for (const Case& c : {Case{3, "deploy_restore_incomplete", false}, Case{1, "deploy_failed_after_swap", true}}) {
    SCOPED_TRACE(c.status);
    // Exit status 3 is the restore's guard, which fails before any copy. Status 1 is a failure
    // after copying has begun.
    shell->book.replace(restore_command(restore), {"", "boom\n", c.status});
    auto station = open_upload();
    ASSERT_TRUE(station);
    ASSERT_TRUE(station->command(command::deploy,
                                 Value{{"board_host", "10.0.0.5"}, {"restore_backup", "/root/calib-backup-1"}}));
    EXPECT_EQ(settled(*station).state, DeployState::failed);
    EXPECT_EQ(code_of(*station), c.code);
    // Read under the status mutex, as the upload thread writes it.
    std::lock_guard lock(station->deploy_status().mutex);
    EXPECT_EQ(station->deploy_status().board_changed, c.board_changed);
  }
}

// board_host and restore_backup come from the page: neither may reach a
// remote command as an option or as a path outside the backups.
TEST_F(StationUpload, OutsideTextsNeverReachTheBoard) {
  struct Case {
    Value args;
    bool with_result;
    std::string code;
  };
  // A host starting with "-" is refused as "no board". A backup path that uses ".." to step out is
  // refused as an incomplete restore.
  const Case cases[] = {
      {Value{{"board_host", "-oProxyCommand=touch /tmp/x"}}, true, "deploy_no_board"},
      {Value{{"board_host", "-oProxyCommand=touch /tmp/x"}, {"restore_backup", "/root/calib-backup-1"}}, false,
       "deploy_no_board"},
      {Value{{"board_host", "10.0.0.5"}, {"restore_backup", "/root/calib-backup-1/../../etc"}}, false,
       "deploy_restore_incomplete"},
      {Value{{"board_host", "10.0.0.5"}, {"restore_backup", "/root/../root/.ssh"}}, false, "deploy_restore_incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto station = open_upload();
    ASSERT_TRUE(station);
    // Only the plain upload case needs a result. Without one, upload_calibration would refuse
    // earlier, with deploy_no_result, before reaching the deployer's host check.
    if (c.with_result) finished_run(*station, true, package);
    // The command is accepted. The refusal comes from the deployer on the upload thread and shows
    // up in the status.
    ASSERT_TRUE(station->command(command::deploy, c.args));
    const DeployStatusLine failed = settled(*station);
    EXPECT_EQ(failed.state, DeployState::failed);
    EXPECT_EQ(code_of(*station), c.code) << failed.line;
  }
  // Checked after every case: no refused text produced any shell or copy call.
  EXPECT_TRUE(shell->book.calls().empty());
  EXPECT_TRUE(copy->book.calls().empty());
  // Any local call the deployer made must not carry the host text as an ssh option.
  for (const auto& call : local->calls()) {
    for (const auto& arg : call) EXPECT_FALSE(arg.starts_with("-oProxy")) << arg;
  }
}

}  // namespace
}  // namespace station
