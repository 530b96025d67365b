// The deployer's logic against scripted board services and a manual clock:
// no process runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/station/deploy/confirmation.h"
#include "app/station/deploy/deployer.h"
#include "app/station/deploy/remote_shell.h"
#include "app/station/deploy/sha256_file.h"
#include "app/station/deploy/tests/deploy_package.h"
#include "app/station/deploy/tests/scripted_board.h"
#include "app/station/deploy/tests/scripted_services.h"
#include "base/json.h"

namespace station::deploy {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// std::get throws when the error holds the other alternative, so a wrong expectation fails at the
// call; use these only on a failed result.
const DeployRefused& refusal(const DeployResult& result) { return std::get<DeployRefused>(result.error()); }
const DeployAfterSwap& after(const DeployResult& result) { return std::get<DeployAfterSwap>(result.error()); }

// Substring test used for details whose surrounding lines vary.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One package on disk and a board that answers like a healthy one.
struct Rig {
  TempTree temp;
  // Initialized after temp, so the package lies in the fresh directory.
  fs::path package = temp.path() / "calib";
  std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
  std::shared_ptr<ScriptedCopy> copy = std::make_shared<ScriptedCopy>();
  std::shared_ptr<ScriptedLocal> local = std::make_shared<ScriptedLocal>();
  std::shared_ptr<ScriptedFiles> files = std::make_shared<ScriptedFiles>();
  std::shared_ptr<ScriptedLister> lister = std::make_shared<ScriptedLister>();
  // Starts at a fixed instant so clock-derived ids are fixed; the deployer's waits show up as
  // advances of this clock, and no test sleeps.
  base::ManualClock manual{std::chrono::system_clock::time_point{} + std::chrono::seconds(1797195600)};
  std::shared_ptr<ClockDeployClock> clock = std::make_shared<ClockDeployClock>(manual);
  // Static so it can initialize config before the constructor body; the id "test-1" and the
  // three-second wait are what the expected texts assume.
  DeployConfig config = test_config();
  // Built once from config here, so a test that changes config later leaves this plan as it is.
  DeployPlan plan = build_deploy_plan(config, "10.0.0.5", "test-1");
  DeployRequest request{.board_host = "10.0.0.5"};
  // Written before the constructor body reads digests of these files; an empty text means the
  // package is complete.
  std::string package_error = write_calibration_package(package);

  static DeployConfig test_config() {
    DeployConfig config;
    config.fixed_identifier = "test-1";
    config.app_wait_seconds = 3;
    config.confirm_interval_seconds = 0.2;
    return config;
  }

  // Scripts a healthy board: the checksum step echoes the real local digests, the pid query gives
  // the set "812,", the confirmation against that set reports running, and the unit is active.
  Rig() {
    std::string sums;
    // Two spaces between digest and name, the layout sha256sum prints and the deployer parses.
    for (const auto file : kDeployFiles)
      sums += sha256_file_hex(package / file).value_or("?") + "  " + std::string(file) + "\n";
    shell->book.answer(checksum_command(plan), {sums, "", 0});
    shell->book.answer(pid_query_text(), {"812,\n", "", 0});
    shell->book.answer(confirm_command(plan.unit, "812,"), {"APP_RUNNING\n", "", 0});
    shell->book.answer(unit_query_text(plan.unit), {"active\n", "", 0});
    // One listing of two nodes, so a confirmed upload reports 2.
    lister->answers = {{"/dev/video0", "/dev/video1"}};
  }
  // The services go in this order: shell, copy, local, files, clock, lister.
  BoardDeployer deployer() const { return BoardDeployer(config, {shell, copy, local, files, clock, lister}); }
  DeployResult upload() const { return deployer().deploy_upload(package, request); }
  // True if the remote shell or the remote copy was used; local programs such as ip do not count.
  bool board_called() const { return !shell->book.calls().empty() || !copy->book.calls().empty(); }
};

TEST(DeployBeforeTheBoard, PackageProblemsAndDiscovery) {
  {
    Rig rig;
    ASSERT_EQ(rig.package_error, "");
    // Three of the four files removed: the detail lists one "- " line per missing file, three
    // lines with two newlines between them.
    fs::remove(rig.package / "manifest.json");
    fs::remove(rig.package / "stereo_calib_left_mesh.bin");
    fs::remove(rig.package / "stereo_calib_right_mesh.bin");
    const auto result = rig.upload();
    ASSERT_FALSE(result);
    EXPECT_EQ(refusal(result).code, "deploy_package_incomplete");
    EXPECT_EQ(refusal(result).message,
              "refusing upload: the calibration package did not pass the delivery self-check (the files on the board "
              "were not touched)");
    const auto& detail = refusal(result).detail;
    EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), 2) << detail;
    EXPECT_TRUE(detail.starts_with("- ") && contains(detail, "\n- ")) << detail;
    EXPECT_FALSE(rig.board_called());
  }
  {
    Rig rig;
    // A blank host starts discovery, which runs the local ip program, finds no board, and refuses
    // before the board is called.
    rig.request.board_host = "  ";
    const auto result = rig.upload();
    ASSERT_FALSE(result);
    EXPECT_EQ(refusal(result).code, "deploy_no_board");
    EXPECT_TRUE(refusal(result).message.starts_with("refusing upload: ")) << refusal(result).message;
    EXPECT_TRUE(refusal(result).message.ends_with("(the files on the board were not touched)"));
    EXPECT_TRUE(rig.local->ran_program("ip"));
    EXPECT_FALSE(rig.board_called());
  }
}

TEST(DeployBeforeTheBoard, HostTable) {
  const std::string long_name(300, 'a');
  // Each malformed host is refused the same way by upload and rollback, before any local program
  // runs; the message echoes the trimmed host with its controls escaped.
  for (const std::string host : {"-oProxyCommand=touch x@y", "a b", "host:22", "@host", "root@", "x;y", "ho$t",
                                 long_name.c_str(), "Root@host", "a\nb"}) {
    for (const bool rollback : {false, true}) {
      Rig rig;
      rig.request.board_host = host;
      const auto result =
          rollback ? rig.deployer().deploy_rollback("/root/calib-backup-1", rig.request) : rig.upload();
      ASSERT_FALSE(result) << host;
      EXPECT_EQ(refusal(result).code, "deploy_no_board") << host;
      EXPECT_EQ(refusal(result).message,
                fmt::format("refusing upload: board_host {} is not an IPv4 address or a host name (optionally "
                            "user@host) (the files on the board were not touched)",
                            escape_controls(trim_text(host))));
      EXPECT_FALSE(rig.board_called()) << host;
      // Unlike a blank host, a malformed one never starts discovery.
      EXPECT_TRUE(rig.local->calls().empty()) << host;
    }
  }
  // A newline is written as the four characters \x0a, so the refusal stays on one line.
  EXPECT_EQ(escape_controls("a\nb"), "a\\x0ab");
  Rig rig;
  // Surrounding spaces are trimmed, and a bare host gets the root user.
  rig.request.board_host = " 10.0.0.5 ";
  const auto result = rig.upload();
  ASSERT_TRUE(result) << refusal(result).message;
  EXPECT_EQ(result->target, "root@10.0.0.5");
  rig.request.board_host = "deploy_user@board-1.lan";
  // value_or gives an empty outcome on failure, so a refusal shows up as a wrong target instead of
  // a throw.
  EXPECT_EQ(rig.upload().value_or(DeployOutcome{}).target, "deploy_user@board-1.lan");
}

TEST(DeployPlanTest, DirectoriesIdentifiersAndDryRun) {
  const Rig rig;
  EXPECT_EQ(rig.plan.stage_directory, "/opt/lumiquart-r7x2/current/data/.deploy-test-1");
  EXPECT_EQ(rig.plan.backup_directory, "/root/calib-backup-test-1");
  EXPECT_EQ(rig.plan.target, "root@10.0.0.5");
  EXPECT_EQ(board_ssh_target("me@host"), "me@host");

  DeployConfig config;
  // Trailing slashes are dropped in the derived paths, and a blank reload command falls back to
  // the default unit restart.
  config.home_directory = "/root//";
  config.data_directory = "/data/";
  config.reload_command = "  ";
  const auto wall = std::chrono::system_clock::time_point{} + std::chrono::seconds(1797195600);  // 2026-12-13 21:00
  // Without a fixed id, the id is the wall-clock time as year, month, day, a dash, then hours,
  // minutes and seconds.
  EXPECT_EQ(deploy_id(config, wall), "20261213-210000");
  // A time before the epoch is clamped to the epoch instead of printing a negative time.
  EXPECT_EQ(deploy_id(config, std::chrono::system_clock::time_point{} - std::chrono::hours(5)), "19700101-000000");
  config.fixed_identifier = " x ";
  // A fixed id is trimmed and wins over the clock.
  EXPECT_EQ(deploy_id(config, wall), "x");
  const auto plan = build_deploy_plan(config, "h", "x");
  EXPECT_EQ(plan.backup_directory, "/root/calib-backup-x");
  EXPECT_EQ(plan.stage_directory, "/data/.deploy-x");
  EXPECT_EQ(plan.reload_command, "systemctl restart stereo-pipeline.service");
  // An explicit restore path is trimmed and loses its trailing slashes.
  EXPECT_EQ(build_deploy_plan(config, "h", "x", " /root/b// ").backup_directory, "/root/b");

  // The id from the deployer's clock when nothing is fixed.
  Rig timed;
  // Clearing the id leaves timed.plan as built, but the deployer now takes its id from the manual
  // clock.
  timed.config.fixed_identifier.clear();
  timed.request.dry_run = true;
  const auto dry = timed.upload();
  ASSERT_TRUE(dry);
  // The first plan step creates the backup directory, so it shows the clock-derived id.
  EXPECT_TRUE(contains(dry->plan_steps[0], "/root/calib-backup-20261213-210000")) << dry->plan_steps[0];

  Rig dry_rig;
  dry_rig.request.dry_run = true;
  const auto result = dry_rig.upload();
  ASSERT_TRUE(result);
  EXPECT_FALSE(dry_rig.board_called());
  EXPECT_TRUE(result->dry_run);
  // A dry run reports no change, no confirmation and no refusal, with no UVC nodes counted, no
  // backup and no swapped files.
  EXPECT_FALSE(result->board_changed || result->app_confirmed || result->refused);
  EXPECT_EQ(result->host_video_nodes, 0u);
  EXPECT_EQ(result->message, "Upload plan (read-only, board not touched): root@10.0.0.5");
  EXPECT_EQ(result->backup_directory, "");
  EXPECT_TRUE(result->swapped_files.empty());
  const auto& p = dry_rig.plan;
  // The eleven steps in order: directories, four copies, remote checksum, backup, swap, pid query,
  // reload, confirmation. The backup and swap loops exit at the first failing file. With no pid
  // set known in a dry run, the confirmation leaves out the pid-change test.
  const std::vector<std::string> expected{
      "mkdir -p /opt/lumiquart-r7x2/current/data /opt/lumiquart-r7x2/current/data/.deploy-test-1 && mkdir "
      "/root/calib-backup-test-1",
      "scp stereo_calib.ini -> root@10.0.0.5:/opt/lumiquart-r7x2/current/data/.deploy-test-1/stereo_calib.ini",
      "scp stereo_calib_left_mesh.bin -> "
      "root@10.0.0.5:/opt/lumiquart-r7x2/current/data/.deploy-test-1/stereo_calib_left_mesh.bin",
      "scp stereo_calib_right_mesh.bin -> "
      "root@10.0.0.5:/opt/lumiquart-r7x2/current/data/.deploy-test-1/stereo_calib_right_mesh.bin",
      "scp manifest.json -> root@10.0.0.5:/opt/lumiquart-r7x2/current/data/.deploy-test-1/manifest.json",
      "cd /opt/lumiquart-r7x2/current/data/.deploy-test-1 && sha256sum stereo_calib.ini stereo_calib_left_mesh.bin "
      "stereo_calib_right_mesh.bin manifest.json",
      "mkdir -p /root/calib-backup-test-1 && for f in stereo_calib.ini stereo_calib_left_mesh.bin "
      "stereo_calib_right_mesh.bin manifest.json; do if [ -e /opt/lumiquart-r7x2/current/data/$f ]; then cp -p "
      "/opt/lumiquart-r7x2/current/data/$f /root/calib-backup-test-1/$f || exit 1; fi; done && ls -1 "
      "/root/calib-backup-test-1",
      "for f in stereo_calib.ini stereo_calib_left_mesh.bin stereo_calib_right_mesh.bin manifest.json; do mv -f "
      "/opt/lumiquart-r7x2/current/data/.deploy-test-1/$f /opt/lumiquart-r7x2/current/data/$f || exit 1; done && "
      "rmdir /opt/lumiquart-r7x2/current/data/.deploy-test-1 2>/dev/null; sync",
      "pgrep -f '[l]umiquart_stereo_depth_live' 2>/dev/null | sort | tr '\\n' ','",
      "systemctl restart stereo-pipeline.service",
      "NOW=$(pgrep -f '[l]umiquart_stereo_depth_live' 2>/dev/null | sort | tr '\\n' ','); UNIT=$(systemctl is-active "
      "stereo-pipeline.service 2>/dev/null); if [ -n \"$NOW\" ] && [ \"$UNIT\" = \"active\" ]; then echo "
      "APP_RUNNING; else echo APP_FREE; fi",
  };
  // The result's steps, the steps derived from the plan and the detail lines must agree exactly.
  EXPECT_EQ(result->plan_steps, expected);
  EXPECT_EQ(plan_steps(p), expected);
  EXPECT_EQ(result->detail, fmt::format("{}", fmt::join(expected, "\n")));

  // restore_backup wins over dry_run.
  Rig back;
  // restore_backup turns the upload into a rollback even with dry_run set, so the restore command
  // runs once.
  back.request.dry_run = true;
  back.request.restore_backup = "/root/calib-backup-old";
  const auto rolled = back.upload();
  ASSERT_TRUE(rolled);
  EXPECT_FALSE(rolled->dry_run);
  EXPECT_EQ(back.shell->book.count(restore_command(build_deploy_plan(back.config, "10.0.0.5", "test-1",
                                                                     "/root/calib-backup-old"))),
            1u);
}

TEST(DeployUpload, ConfirmedOutcome) {
  Rig rig;
  ASSERT_EQ(rig.package_error, "");
  const auto result = rig.upload();
  ASSERT_TRUE(result) << refusal(result).message;
  EXPECT_EQ(result->message, "uploaded to the board and loaded: root@10.0.0.5 is running the new calibration parameters");
  EXPECT_TRUE(result->board_changed && result->app_confirmed);
  EXPECT_EQ(result->backup_directory, "/root/calib-backup-test-1");
  EXPECT_EQ(result->swapped_files.size(), 4u);
  // Eleven steps, as in the dry run.
  EXPECT_EQ(result->plan_steps.size(), 11u);
  EXPECT_EQ(result->host_video_nodes, 2u);
  EXPECT_TRUE(contains(result->detail, "uploaded manifest.json -> root@10.0.0.5:/opt/lumiquart-r7x2/current/data/"
                                       ".deploy-test-1/manifest.json\npid set before the swap: 812,\nbackup: "
                                       "/root/calib-backup-test-1\nfiles swapped in: stereo_calib.ini, "
                                       "stereo_calib_left_mesh.bin, stereo_calib_right_mesh.bin, manifest.json\nreload: "
                                       "systemctl restart stereo-pipeline.service\nUVC nodes on the host side: 2"))
      << result->detail;
  // The order of the board steps; only the reload runs in the background.
  const auto calls = rig.shell->backgrounds;
  const std::vector<std::pair<std::string, bool>> expected{
      {pid_query_text(), false},        {mkdir_command(rig.plan), false}, {checksum_command(rig.plan), false},
      {backup_command(rig.plan), false}, {swap_command(rig.plan), false},  {rig.plan.reload_command, true},
      {confirm_command(rig.plan.unit, "812,"), false}};
  EXPECT_EQ(calls, expected);
  // One copy per deploy file.
  EXPECT_EQ(rig.copy->book.calls().size(), 4u);
}

TEST(DeployUpload, EachFailingStep) {
  // Status 7 with stderr text: each message must quote the status and each detail the stderr.
  const CommandOutput failed{"", "Permission denied\n", 7};
  struct Case {
    std::string name;
    std::function<void(Rig&)> arrange;
    std::string code;  // empty: AfterSwap
    std::string message;
    std::string detail_part;
  };
  // Every step up to the backup refuses with the board untouched and no swap run; a failing swap
  // or reload is an after-swap error carrying the rollback hint.
  const std::vector<Case> cases{
      {"mkdir", [&](Rig& r) { r.shell->book.answer(mkdir_command(r.plan), failed); }, "deploy_upload_failed",
       "upload failed: cannot reach the board, or creating directories on it failed (returned 7); the files on the "
       "board were not touched",
       "Permission denied"},
      {"copy ini", [&](Rig& r) { r.copy->book.answer(staged_path(r.plan, "stereo_calib.ini"), failed); },
       "deploy_upload_failed",
       "upload failed: stereo_calib.ini was not transferred (returned 7); the files on the board were not touched",
       "Permission denied"},
      {"copy left", [&](Rig& r) { r.copy->book.answer(staged_path(r.plan, "stereo_calib_left_mesh.bin"), failed); },
       "deploy_upload_failed",
       "upload failed: stereo_calib_left_mesh.bin was not transferred (returned 7); the files on the board were not "
       "touched",
       "Permission denied"},
      {"copy right", [&](Rig& r) { r.copy->book.answer(staged_path(r.plan, "stereo_calib_right_mesh.bin"), failed); },
       "deploy_upload_failed",
       "upload failed: stereo_calib_right_mesh.bin was not transferred (returned 7); the files on the board were not "
       "touched",
       "Permission denied"},
      {"copy manifest", [&](Rig& r) { r.copy->book.answer(staged_path(r.plan, "manifest.json"), {"", "", 124}); },
       "deploy_upload_failed",
       "upload failed: manifest.json was not transferred (returned 124); the files on the board were not touched",
       "(no output)"},
      {"checksum", [&](Rig& r) { r.shell->book.replace(checksum_command(r.plan), failed); }, "deploy_upload_failed",
       "upload verification failed: the checksums of the staged files cannot be read on the board; the files on the "
       "board were not touched",
       "Permission denied"},
      {"backup", [&](Rig& r) { r.shell->book.answer(backup_command(r.plan), failed); }, "deploy_backup_failed",
       "backup failed: the old calibration was not backed up (returned 7); the files on the board were not touched",
       "Permission denied"},
      {"swap", [&](Rig& r) { r.shell->book.answer(swap_command(r.plan), failed); }, "",
       "swap failed: some files have already been swapped (returned 7); the board's calibration may already be the "
       "new data, the old data is in /root/calib-backup-test-1",
       "Permission denied\nrollback (copy the old calibration back and reload): "
       "{\"name\":\"deploy\",\"args\":{\"restore_backup\":\"/root/calib-backup-test-1\",\"board_host\":\"root@10.0.0."
       "5\"}}"},
      {"reload", [&](Rig& r) { r.shell->book.answer(r.plan.reload_command, failed); }, "",
       "the files were swapped, but the reload command returned 7; the board is still running the old program",
       "Permission denied\nrollback (copy the old calibration back and reload): "},
  };
  // A fresh rig per case, so no scripted failure leaks into the next.
  for (const auto& c : cases) {
    Rig rig;
    ASSERT_EQ(rig.package_error, "");
    c.arrange(rig);
    const auto result = rig.upload();
    ASSERT_FALSE(result) << c.name;
    // An empty code marks an after-swap case, which must name the backup; any other case is a
    // refusal, after which the swap must never have run.
    if (c.code.empty()) {
      EXPECT_EQ(after(result).message, c.message) << c.name;
      EXPECT_TRUE(contains(after(result).detail, c.detail_part)) << c.name << ": " << after(result).detail;
      EXPECT_EQ(after(result).backup_directory, "/root/calib-backup-test-1");
    } else {
      EXPECT_EQ(refusal(result).code, c.code) << c.name;
      EXPECT_EQ(refusal(result).message, c.message) << c.name;
      EXPECT_TRUE(contains(refusal(result).detail, c.detail_part)) << c.name << ": " << refusal(result).detail;
      EXPECT_EQ(rig.shell->book.count(swap_command(rig.plan)), 0u) << c.name;
    }
  }
}

TEST(DeployUpload, DigestsOfStagedFiles) {
  Rig rig;
  ASSERT_EQ(rig.package_error, "");
  const auto ini = sha256_file_hex(rig.package / "stereo_calib.ini").value();
  const auto left = sha256_file_hex(rig.package / "stereo_calib_left_mesh.bin").value();
  // A well-formed digest that matches nothing.
  const std::string wrong(64, 'a');
  // A wrong digest for the left mesh, upper case for the ini (still equal).
  std::string upper = ini;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case hex still equals the local lower-case digest, so the left mesh is the mismatch
  // named. The message shows 12 digits of each digest; the detail shows both in full.
  rig.shell->book.replace(checksum_command(rig.plan),
                         {upper + "  stereo_calib.ini\n" + wrong + "  stereo_calib_left_mesh.bin\n", "", 0});
  auto result = rig.upload();
  ASSERT_FALSE(result);
  EXPECT_EQ(refusal(result).code, "deploy_stage_mismatch");
  EXPECT_EQ(refusal(result).message,
            "upload verification failed: stereo_calib_left_mesh.bin has different contents after transfer (local " +
                left.substr(0, 12) + "…, board aaaaaaaaaaaa…); the files on the board were not touched");
  EXPECT_EQ(refusal(result).detail, "stereo_calib_left_mesh.bin: local=" + left + " staged=" + wrong);
  // A mismatch stops before the backup step runs.
  EXPECT_EQ(rig.shell->book.count(backup_command(rig.plan)), 0u);

  Rig missing;
  // A file absent from the board's listing is reported as missing, with "(missing)" in place of
  // its staged digest.
  missing.shell->book.replace(checksum_command(missing.plan), {ini + "  stereo_calib.ini\n", "", 0});
  result = missing.upload();
  ASSERT_FALSE(result);
  EXPECT_TRUE(contains(refusal(result).message, "stereo_calib_left_mesh.bin has different contents after transfer "
                                                "(local " + left.substr(0, 12) + "…, board missing)"))
      << refusal(result).message;
  EXPECT_TRUE(refusal(result).detail.ends_with(" staged=(missing)"));

  // A local file that cannot be read for its digest (a directory took its
  // place after the copies).
  Rig unreadable;
  unreadable.copy->book.answer(staged_path(unreadable.plan, "manifest.json"), {});
  const auto manifest = unreadable.package / "manifest.json";
  unreadable.shell->book.answer(mkdir_command(unreadable.plan), {});
  // Swap the manifest for a symbolic link once the package check passed: the
  // digest refuses to follow it.
  struct SwapOnCopy final : RemoteCopy {
    fs::path manifest;
    CommandOutput copy(std::string_view, std::string_view, std::string_view remote, double) const override {
      if (remote.ends_with("manifest.json")) {
        // The link points at the renamed real file, so the contents are unchanged; only the file
        // type differs.
        fs::rename(manifest, manifest.string() + ".real");
        fs::create_symlink(manifest.string() + ".real", manifest);
      }
      return {};
    }
  };
  auto swapping = std::make_shared<SwapOnCopy>();
  swapping->manifest = manifest;
  // The same scripted services as the rig, except the copy.
  const BoardDeployer deployer(unreadable.config, {unreadable.shell, swapping, unreadable.local, unreadable.files,
                                                    unreadable.clock, unreadable.lister});
  result = deployer.deploy_upload(unreadable.package, unreadable.request);
  ASSERT_FALSE(result);
  EXPECT_EQ(refusal(result).code, "deploy_package_incomplete");
  // Refused as an incomplete package, naming the file whose digest could not be taken.
  EXPECT_TRUE(refusal(result).message.starts_with("refusing upload: cannot read the local manifest.json ("))
      << refusal(result).message;
}

TEST(DeployConfirmation, CommandAndReasons) {
  // With a known pid set, running also needs the current set to differ from it.
  EXPECT_EQ(confirm_command("stereo-pipeline.service", "812,"),
            "NOW=$(pgrep -f '[l]umiquart_stereo_depth_live' 2>/dev/null | sort | tr '\\n' ','); UNIT=$(systemctl "
            "is-active stereo-pipeline.service 2>/dev/null); if [ -n \"$NOW\" ] && [ \"$NOW\" != 812, ] && [ "
            "\"$UNIT\" = \"active\" ]; then echo APP_RUNNING; else echo APP_FREE; fi");
  // Whitespace of every kind, a non-breaking space included, is stripped from the pid set before
  // it enters the command, so the shell test has nothing to split.
  EXPECT_EQ(confirm_command("u", " 8 1\t2,\n\u00a0"), confirm_command("u", "812,"));
  // An empty pid set drops the pid-change test.
  EXPECT_TRUE(contains(confirm_command("u", ""), "if [ -n \"$NOW\" ] && [ \"$UNIT\""));
  EXPECT_TRUE(contains(confirm_command("u", "1, 2,"), "[ \"$NOW\" != 1,2, ]"));

  // Confirmed at once, or after retries 0.2 s apart.
  for (const int failures : {0, 4}) {
    Rig rig;
    const auto command = confirm_command(rig.plan.unit, "812,");
    // A fresh shell drops the rig's healthy script, so only these answers exist.
    rig.shell = std::make_shared<ScriptedShell>();
    for (int i = 0; i < failures; ++i) rig.shell->book.answer(command, {"APP_FREE\n", "", 0});
    rig.shell->book.answer(command, {"", "APP_RUNNING", 0});
    const auto start = rig.clock->now();
    const auto confirmation = evaluate_confirmation(rig.config, {rig.shell, rig.copy, rig.local, rig.files, rig.clock,
                                                                 rig.lister},
                                                    rig.plan, "812,");
    EXPECT_TRUE(confirmation.confirmed);
    EXPECT_EQ(confirmation.reason, "");
    EXPECT_EQ(rig.shell->book.count(command), static_cast<std::size_t>(failures + 1));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(rig.clock->now() - start).count(), failures * 200);
  }
  // APP_RUNNING with a failing status does not count.
  struct Reason {
    CommandOutput unit;
    CommandOutput pids;
    std::string reason;
  };
  // The exact unit query text, so the expected reasons can quote it.
  const std::string unit_query = "systemctl is-active stereo-pipeline.service 2>/dev/null";
  // A failed query, a blank answer and status 4 all count as "could not query"; status 3 with
  // "inactive" is read as a real inactive unit. Then come an empty pid set, a changed set, and "
  // 812," which, once trimmed, is the unchanged set.
  const std::vector<Reason> reasons{
      {{"active\n", "Failed to connect to bus\n", 1}, {"900,", "", 0},
       "could not query the unit state (" + unit_query +
           " returned 1: Failed to connect to bus) - the unit state is the authoritative criterion, and if it cannot "
           "be queried the app is not considered back"},
      {{"  \n", "", 0}, {"900,", "", 0}, "could not query the unit state (" + unit_query + " returned 0: (no output))"},
      {{"inactive\n", "", 4}, {"900,", "", 0}, "could not query the unit state (" + unit_query + " returned 4: inactive)"},
      {{"inactive\n", "", 3}, {"900,\n", "", 0},
       "unit stereo-pipeline.service reports inactive: even if the app is running it is **unsupervised** (no "
       "automatic restart on crash), so it does not count as the app being back; the pid set right now is 900,"},
      {{"active\n", "", 0}, {"", "", 1},
       "stereo-pipeline.service did not report active, and the pid set is empty: the app process is gone"},
      {{"active\n", "", 0}, {"900,\n", "", 0},
       "the confirmation command did not report APP_RUNNING (the unit is active and the pid set changed, so the "
       "reload may not have taken effect yet)"},
      {{"active\n", "", 0}, {" 812,\n", "", 0},
       "the pid set did not change (still 812,): the reload did not really start the app anew (the unit is active, "
       "so supervision is still there)"},
  };
  for (const auto& r : reasons) {
    Rig rig;
    rig.shell = std::make_shared<ScriptedShell>();
    // APP_RUNNING with status 1 never confirms, so every case runs out the wait and then asks for
    // the reason.
    rig.shell->book.answer(confirm_command(rig.plan.unit, "812,"), {"APP_RUNNING\n", "", 1});
    rig.shell->book.answer(unit_query, r.unit);
    rig.shell->book.answer(pid_query_text(), r.pids);
    const auto start = rig.clock->now();
    const auto confirmation = evaluate_confirmation(
        rig.config, {rig.shell, rig.copy, rig.local, rig.files, rig.clock, rig.lister}, rig.plan, "812,");
    EXPECT_FALSE(confirmation.confirmed);
    EXPECT_TRUE(confirmation.reason.starts_with(r.reason)) << confirmation.reason;
    // Not confirmed means the whole three-second wait ran, and at most 300 ms past it.
    EXPECT_GE(rig.clock->now() - start, std::chrono::seconds(3));
    EXPECT_LT(rig.clock->now() - start, std::chrono::milliseconds(3300));
  }
}

TEST(DeployConfirmation, NotConfirmedUploadIsAfterSwap) {
  Rig rig;
  // replace overrides the rig's APP_RUNNING answer with a lasting APP_FREE.
  rig.shell->book.replace(confirm_command(rig.plan.unit, "812,"), {"APP_FREE\n", "", 0});
  rig.shell->book.answer(pid_query_text(), {"812,\n", "", 0});
  // No nodes at all: the detail puts the zero count down to the app not starting, after six
  // listings.
  rig.lister->answers = {{}};
  const auto result = rig.upload();
  ASSERT_FALSE(result);
  EXPECT_EQ(after(result).message,
            "uploaded and swapped, but the app on root@10.0.0.5 did not start within 3s (the board's calibration is "
            "already the new data)");
  const auto& detail = after(result).detail;
  EXPECT_TRUE(contains(detail, "\nconfirmation command: " + confirm_command(rig.plan.unit, "812,") +
                                   "\nthe pid set did not change (still 812,)"))
      << detail;
  EXPECT_TRUE(contains(detail, "\nUVC nodes on the host side: 0 (the process on the board did not start)\nrollback "
                               "(copy the old calibration back and reload): "));
  EXPECT_EQ(rig.lister->listings, 6u);
}

TEST(DeployAfterReload, ReaddressAndVideoNodes) {
  const Rig rig;
  const DeployTransport services{rig.shell, rig.copy, rig.local, rig.files, rig.clock, rig.lister};
  std::vector<std::string> report;
  // With a host given, nothing is readdressed: no report and no local call.
  readdress_after_reload(rig.config, services, "10.0.0.5", report);
  EXPECT_TRUE(report.empty());
  EXPECT_TRUE(rig.local->calls().empty());

  const auto start = rig.clock->now();
  // With no host, the scripted local programs never succeed, so retries run at least 15 seconds
  // and 15 local calls before one line is reported.
  readdress_after_reload(rig.config, services, "", report);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_TRUE(report[0].starts_with("after the reload the host's NCM address could not be reconfigured (the "
                                    "confirmation below may fail because of it): "))
      << report[0];
  EXPECT_GE(rig.clock->now() - start, std::chrono::seconds(15));
  EXPECT_GE(rig.local->calls().size(), 15u);

  ScriptedLister lister;
  lister.answers = {{}, {}, {"/dev/video3"}};
  const auto before = rig.clock->now();
  // Listings are one second apart: the node shows up on the third, so two seconds pass.
  EXPECT_EQ(count_host_uvc_nodes(lister, *rig.clock), 1u);
  EXPECT_EQ(lister.listings, 3u);
  EXPECT_EQ(rig.clock->now() - before, std::chrono::seconds(2));
}

TEST(DeployRollback, GuardStatusesAndHint) {
  {
    Rig rig;
    for (const std::string blank : {"", "  \t"}) {
      const auto result = rig.deployer().deploy_rollback(blank, rig.request);
      ASSERT_FALSE(result);
      EXPECT_EQ(refusal(result).code, "deploy_restore_incomplete");
      EXPECT_EQ(refusal(result).message,
                "refusing rollback: no backup directory given (the files on the board were not touched)");
    }
    // Relative paths, paths with a control and home-relative ones are all refused as not absolute,
    // the path echoed with controls escaped.
    for (const std::string bad : {"root/b", "/root/b\nx", "~/b"}) {
      const auto result = rig.deployer().deploy_rollback(bad, rig.request);
      ASSERT_FALSE(result);
      EXPECT_EQ(refusal(result).message, "refusing rollback: the backup directory must be an absolute path on the "
                                         "board, got " +
                                             escape_controls(bad) + " (the files on the board were not touched)");
    }
    // Any "." or ".." segment is refused, even one that would stay under the home directory.
    for (const std::string dotted : {"/root/calib-backup-1/../../etc", "/root/..", "/root/./b", "/.."}) {
      const auto result = rig.deployer().deploy_rollback(dotted, rig.request);
      ASSERT_FALSE(result);
      EXPECT_EQ(refusal(result).code, "deploy_restore_incomplete");
      EXPECT_EQ(refusal(result).message, "refusing rollback: the backup directory must not contain \".\" or \"..\" "
                                         "segments, got " +
                                             dotted + " (the files on the board were not touched)");
    }
    EXPECT_FALSE(rig.board_called());
  }
  {
    // The guard refuses before any copy: the board is untouched.
    Rig rig;
    // The plan strips the trailing slash, so this scripted command matches the one sent for the
    // padded input.
    const auto plan = build_deploy_plan(rig.config, "10.0.0.5", "test-1", "/root/b/");
    // Status 3 is the guard's: a refusal saying the board was not touched, and no reload.
    rig.shell->book.answer(restore_command(plan), {"", "MISSING manifest.json\n", 3});
    const auto result = rig.deployer().deploy_rollback(" /root/b/ ", rig.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(refusal(result).code, "deploy_restore_incomplete");
    EXPECT_EQ(refusal(result).message, "rollback failed: the backup directory is missing files (the guard refused "
                                       "before **any** copy) (returned 3); the files on the board were not touched");
    EXPECT_EQ(refusal(result).detail, "MISSING manifest.json");
    EXPECT_EQ(rig.shell->book.count(rig.plan.reload_command), 0u);
  }
  // Any other failure may come after some copies: a copy, a time-out, a lost
  // connection.
  for (const int status : {1, 124, 255}) {
    SCOPED_TRACE(status);
    Rig rig;
    const auto plan = build_deploy_plan(rig.config, "10.0.0.5", "test-1", "/root/b/");
    rig.shell->book.answer(restore_command(plan), {"", "cp: cannot create regular file\n", status});
    const auto result = rig.deployer().deploy_rollback(" /root/b/ ", rig.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(after(result).message,
              fmt::format("rollback failed: the backup was not copied back completely (returned {}); some files may "
                          "already have been copied back from /root/b, so the board's calibration may be a mix of the "
                          "backup and the files it replaces",
                          status));
    EXPECT_EQ(after(result).detail, "cp: cannot create regular file\n" + rollback_hint("", plan));
    EXPECT_EQ(after(result).backup_directory, "/root/b");
    EXPECT_EQ(rig.shell->book.count(rig.plan.reload_command), 0u);
  }
  {
    Rig rig;
    const auto result = rig.deployer().deploy_rollback(" /root/b/ ", rig.request);
    ASSERT_TRUE(result);
    // On success the message and detail keep the trimmed path with its trailing slash, while the
    // restore itself used the stripped form.
    EXPECT_EQ(result->message,
              "rolled back to the backup and loaded: root@10.0.0.5 is running the calibration parameters from /root/b/");
    EXPECT_EQ(result->backup_directory, "/root/b/");
    EXPECT_EQ(result->detail, "backup: /root/b/\nreload: systemctl restart stereo-pipeline.service\nUVC nodes on the "
                              "host side: 2");
    // A rollback has no plan steps and no swapped files, but counts as a board change.
    EXPECT_TRUE(result->plan_steps.empty() && result->swapped_files.empty());
    EXPECT_TRUE(result->board_changed && result->app_confirmed && !result->dry_run);
  }
  // The hint stays one parseable command whatever the backup text holds.
  DeployPlan plan = Rig().plan;
  // Quotes and backslashes in the path must come back intact after strict JSON parsing.
  plan.backup_directory = "/root/a\"b\\c";
  // A blank leading text gives the hint alone; any other text goes on its own line before it.
  const auto hint = rollback_hint("  ", plan);
  const std::string prefix = "rollback (copy the old calibration back and reload): ";
  ASSERT_TRUE(hint.starts_with(prefix));
  const auto parsed = base::json::parse_strict(hint.substr(prefix.size()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["name"], "deploy");
  EXPECT_EQ((*parsed)["args"]["restore_backup"], "/root/a\"b\\c");
  EXPECT_EQ((*parsed)["args"]["board_host"], "root@10.0.0.5");
  EXPECT_EQ(rollback_hint("text", Rig().plan),
            "text\n" + prefix +
                R"({"name":"deploy","args":{"restore_backup":"/root/calib-backup-test-1","board_host":"root@10.0.0.5"}})");
}

TEST(DeployParse, Sha256sumOutput) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  struct Case {
    std::string text;
    std::map<std::string, std::string> expected;
  };
  // Star and two-space markers both work, paths keep only their last part, upper-case digests are
  // lowered, 63 or 65 digits are dropped, a repeated name keeps its last digest, blank and
  // one-word lines are skipped, and surrounding whitespace and a CR are trimmed.
  const std::vector<Case> cases{
      {a + "  stereo_calib.ini\n" + b + " *manifest.json", {{"stereo_calib.ini", a}, {"manifest.json", b}}},
      {a + "  /x/y/stereo_calib.ini", {{"stereo_calib.ini", a}}},
      {std::string(64, 'A') + "  **f", {{"f", a}}},
      {std::string(63, 'a') + "  f\n" + std::string(65, 'a') + "  g", {}},
      {a + "  f\n" + b + "  f", {{"f", b}}},
      {"\n\n   \nonlyoneword\n", {}},
      {"  " + a + "\t f \r\n", {{"f", a}}},
      // The "*" goes before the folder, as sha256sum writes it before the path.
      {a + "  dir/*f", {{"*f", a}}},
      // 64 characters that are not hexadecimal are no digest.
      {std::string(63, 'a') + "g  f\n" + std::string(64, '(') + "  g\n" + std::string(64, '*') + "  h", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sha256sum_output(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace station::deploy
