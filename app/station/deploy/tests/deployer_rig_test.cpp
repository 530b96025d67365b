// The deployer end to end with its production services against the fake
// board: a real sshd, real ssh and scp, the board's shims and knobs.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/station/deploy/deployer.h"
#include "app/station/deploy/sha256_file.h"
#include "app/station/deploy/tests/deploy_package.h"
#include "app/station/deploy/video_nodes.h"
#include "tools/fake_board/fake_board.h"
#include "tools/fake_board/net_rig.h"
#include "tools/fake_board/rig_files.h"
#include "tools/fake_board/rig_guard.h"

namespace station::deploy {
namespace {

namespace fs = std::filesystem;
using testing_support::TempTree;
using testing_support::write_calibration_package;

// The production lister over a directory of our own that holds one node.
class DirectoryVideoNodes final : public VideoNodeLister {
 public:
  // Points the production lister at a directory the test owns, so the host node count depends only
  // on what SetUp puts there.
  explicit DirectoryVideoNodes(fs::path directory) : directory_(std::move(directory)) {}
  std::vector<std::string> list() const override { return list_host_uvc_nodes(directory_.string()); }

 private:
  fs::path directory_;
};

// std::get throws when the error holds the other alternative, so a wrong expectation fails loudly;
// call these only on a failed result.
const DeployRefused& refusal(const DeployResult& result) { return std::get<DeployRefused>(result.error()); }
const DeployAfterSwap& after(const DeployResult& result) { return std::get<DeployAfterSwap>(result.error()); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
// Joins message and detail from whichever alternative the result holds, for assertion output; a
// success gives its message alone.
std::string message_of(const DeployResult& result) {
  if (result) return result->message;
  if (const auto* r = std::get_if<DeployRefused>(&result.error())) return r->message + "\n" + r->detail;
  return after(result).message + "\n" + after(result).detail;
}

// Owned copies of the deploy file names in kDeployFiles order; expect_live_untouched walks this
// list.
const std::vector<std::string> kFiles(kDeployFiles.begin(), kDeployFiles.end());

class DeployerRig : public testing::Test {
 protected:
  void SetUp() override {
    LQ_REQUIRE_RIG();
    // An empty return means the package is complete; any other text is its error and stops the
    // test here.
    ASSERT_EQ(write_calibration_package(package_), "");
    fs::create_directories(temp_.path() / "dev");
    // One empty file under dev is the host's single UVC node, which the confirmed upload is
    // expected to count as 1.
    fake_board::write_text(temp_.path() / "dev" / "video0", "");
    auto started = board_.start(options_);
    ASSERT_TRUE(started) << started.error();
    // Short waits keep each unconfirmed case near three seconds; the not-back cases expect "within
    // 3s" in the message.
    config_.app_wait_seconds = 3;
    config_.confirm_interval_seconds = 0.2;
    config_.readdress_wait_seconds = 3;
    config_.readdress_interval_seconds = 0.2;
  }

  // Uses the production transport with only the video lister replaced. The id names the backup and
  // stage, e.g. "test-1" gives /root/calib-backup-test-1 and the stage .deploy-test-1.
  BoardDeployer deployer(const std::string& id = "test-1") {
    auto services = system_deploy_transport();
    services.video_nodes = std::make_shared<DirectoryVideoNodes>(temp_.path() / "dev");
    DeployConfig config = config_;
    config.fixed_identifier = id;
    return BoardDeployer(config, services);
  }
  // Each call builds a fresh deployer, so two uploads with the same default id aim at the same
  // backup directory.
  DeployResult upload(const std::string& id = "test-1") { return deployer(id).deploy_upload(package_, request_); }

  // Maps a file name to its place in the fake board's live data directory, as a path on the host.
  fs::path live(std::string_view file) const {
    return board_.board_path(std::string(fake_board::kBoardDataDir) + "/" + std::string(file));
  }
  std::string live_text(std::string_view file) const { return fake_board::read_text(live(file)); }
  // Every live file must still hold the "old <name>" text the rig gives it before any swap, the
  // sign that nothing was swapped.
  void expect_live_untouched() const {
    for (const auto& file : kFiles) EXPECT_EQ(live_text(file), "old " + file + "\n") << file;
  }

  TempTree temp_;
  // Declared after temp_, so the temporary path already exists when this initializer runs;
  // reordering the members would break it.
  fs::path package_ = temp_.path() / "calib";
  fake_board::FakeBoardOptions options_;
  fake_board::FakeBoard board_;
  DeployConfig config_;
  // Only the host is set; dry_run and restore_backup keep their defaults.
  DeployRequest request_{.board_host = "127.0.0.1"};
};

TEST_F(DeployerRig, UploadDryRunAndRollback) {
  request_.dry_run = true;
  const auto dry = upload();
  ASSERT_TRUE(dry) << message_of(dry);
  EXPECT_TRUE(dry->dry_run);
  // A dry run may run local programs, but no recorded command may be ssh or scp.
  for (const auto& record : board_.argv_records())
    EXPECT_TRUE(record.empty() || (record[0] != "ssh" && record[0] != "scp")) << record[0];
  expect_live_untouched();

  request_.dry_run = false;
  const auto result = upload();
  ASSERT_TRUE(result) << message_of(result);
  EXPECT_TRUE(result->app_confirmed);
  EXPECT_EQ(result->message, "uploaded to the board and loaded: root@127.0.0.1 is running the new calibration parameters");
  EXPECT_EQ(result->host_video_nodes, 1u);
  // The pid set differs from run to run, so only its label is matched; the rest of the detail is
  // fixed text.
  EXPECT_TRUE(contains(result->detail, "\npid set before the swap: ")) << result->detail;
  EXPECT_TRUE(result->detail.ends_with("\nbackup: /root/calib-backup-test-1\nfiles swapped in: stereo_calib.ini, "
                                       "stereo_calib_left_mesh.bin, stereo_calib_right_mesh.bin, manifest.json\nreload: "
                                       "systemctl restart stereo-pipeline.service\nUVC nodes on the host side: 1"))
      << result->detail;
  for (const auto& file : kFiles) {
    // Compares digests, not text, and the two value_or fallbacks differ so that two failed reads
    // never count as equal.
    EXPECT_EQ(sha256_file_hex(live(file)).value_or("?"), sha256_file_hex(package_ / file).value_or("!")) << file;
    EXPECT_EQ(fake_board::read_text(board_.board_path("/root/calib-backup-test-1/" + file)), "old " + file + "\n");
  }
  // The stage directory is gone after the swap.
  EXPECT_FALSE(fs::exists(live(".deploy-test-1")));
  // Exactly one restart so far, and only of the configured unit.
  EXPECT_EQ(board_.restarted_units(), std::vector<std::string>{"stereo-pipeline.service"});

  // A second upload in the same second must not overwrite that backup.
  const auto again = upload();
  ASSERT_FALSE(again);
  EXPECT_EQ(refusal(again).code, "deploy_upload_failed");
  EXPECT_EQ(fake_board::read_text(board_.board_path("/root/calib-backup-test-1/manifest.json")), "old manifest.json\n");

  // Rolls back from the backup the upload just made; the old texts return and a second restart is
  // counted.
  const auto rolled = deployer().deploy_rollback("/root/calib-backup-test-1", request_);
  ASSERT_TRUE(rolled) << message_of(rolled);
  EXPECT_TRUE(rolled->app_confirmed);
  EXPECT_EQ(rolled->message, "rolled back to the backup and loaded: root@127.0.0.1 is running the calibration "
                             "parameters from /root/calib-backup-test-1");
  expect_live_untouched();
  EXPECT_EQ(board_.restarted_units().size(), 2u);
}

TEST_F(DeployerRig, KnobsBeforeTheSwap) {
  // With this knob the board reports an all-zero digest for the right mesh, so the stage check
  // refuses before the backup or swap runs.
  board_.set_knob("sha256_spoil", "stereo_calib_right_mesh.bin");
  auto result = upload("spoil");
  ASSERT_FALSE(result);
  EXPECT_EQ(refusal(result).code, "deploy_stage_mismatch") << message_of(result);
  EXPECT_TRUE(contains(refusal(result).detail, "staged=" + std::string(64, '0')));
  expect_live_untouched();
  board_.clear_knob("sha256_spoil");

  // Without "|| exit 1" the loop's status would be the last copy's, and the
  // swap would lose the first file's old version.
  board_.set_knob("cp_fail", "stereo_calib.ini");
  // cp_fail makes the board's copy of the first file fail; the detail must carry cp's own error
  // text.
  result = upload("cp");
  ASSERT_FALSE(result);
  EXPECT_EQ(refusal(result).code, "deploy_backup_failed") << message_of(result);
  EXPECT_TRUE(contains(refusal(result).detail, "Input/output error")) << refusal(result).detail;
  expect_live_untouched();
  board_.clear_knob("cp_fail");

  // An empty known_hosts leaves no key for the board, so the ssh step refuses and its message
  // opens the detail.
  ASSERT_TRUE(fake_board::write_text(board_.known_hosts(), ""));
  result = upload("hostkey");
  ASSERT_FALSE(result);
  EXPECT_EQ(refusal(result).code, "deploy_upload_failed");
  EXPECT_TRUE(refusal(result).detail.starts_with("No ED25519 host key is known for")) << refusal(result).detail;
}

TEST_F(DeployerRig, ASwapFailingPartWayNamesTheRollback) {
  // Failing the move of the third file leaves the first two already moved, so the result is an
  // after-swap error with a ready rollback command.
  board_.set_knob("mv_fail", "stereo_calib_right_mesh.bin");
  auto result = upload("mv");
  ASSERT_FALSE(result);
  EXPECT_TRUE(after(result).message.starts_with("swap failed: some files have already been swapped (returned 1)"));
  EXPECT_TRUE(contains(after(result).detail, "\nrollback (copy the old calibration back and reload): "
                                             "{\"name\":\"deploy\",\"args\":{\"restore_backup\":\"/root/"
                                             "calib-backup-mv\",\"board_host\":\"root@127.0.0.1\"}}"))
      << after(result).detail;
  // The first two live files changed and the last two kept their old text: the swap stopped at the
  // failing file.
  EXPECT_NE(live_text("stereo_calib.ini"), "old stereo_calib.ini\n");
  EXPECT_NE(live_text("stereo_calib_left_mesh.bin"), "old stereo_calib_left_mesh.bin\n");
  EXPECT_EQ(live_text("stereo_calib_right_mesh.bin"), "old stereo_calib_right_mesh.bin\n");
  EXPECT_EQ(live_text("manifest.json"), "old manifest.json\n");
}

// A board knob that keeps the app from counting as back after the swap, and
// the reason the result gives. One upload per case: each costs a dozen ssh
// round trips, seconds apiece on a busy machine.
struct NotBackCase {
  // Passed to set_knob and also used as the deploy id, so each case gets its own backup name.
  std::string knob;
  std::string content;
  // Expected right after a newline in the detail.
  std::string reason;
};

// Names a case by its knob in test output instead of dumping its bytes.
void PrintTo(const NotBackCase& c, std::ostream* os) { *os << c.knob; }

class DeployerRigAppNotBack : public DeployerRig, public testing::WithParamInterface<NotBackCase> {};

// The message is the same whatever kept the app from coming back; only the reason line in the
// detail differs.
TEST_P(DeployerRigAppNotBack, TheResultSaysWhyAndNamesTheBackup) {
  const NotBackCase& c = GetParam();
  board_.set_knob(c.knob, c.content);
  const auto result = upload(c.knob);
  ASSERT_FALSE(result) << c.knob;
  EXPECT_EQ(after(result).message, "uploaded and swapped, but the app on root@127.0.0.1 did not start within 3s (the "
                                   "board's calibration is already the new data)");
  EXPECT_TRUE(contains(after(result).detail, "\n" + c.reason)) << after(result).detail;
  // Named after the knob because upload passes it as the id.
  EXPECT_EQ(after(result).backup_directory, "/root/calib-backup-" + c.knob);
}

// The name generator names each instance after its knob, so every knob must be a valid test name.
INSTANTIATE_TEST_SUITE_P(
    Knobs, DeployerRigAppNotBack,
    testing::Values(
        NotBackCase{"restart_keep_pids", "", "the pid set did not change (still "},
        NotBackCase{"unit_state", "inactive",
                    "unit stereo-pipeline.service reports inactive: even if the app is running it is **unsupervised**"},
        NotBackCase{"is_active_fail", "",
                    "could not query the unit state (systemctl is-active stereo-pipeline.service 2>/dev/null returned "
                    "1: (no output))"}),
    [](const testing::TestParamInfo<NotBackCase>& param) { return param.param.knob; });

TEST_F(DeployerRig, RollbackGuardAndInjection) {
  // A backup directory with only one of the four files: the guard must refuse with status 3 before
  // copying anything.
  ASSERT_TRUE(fake_board::write_text(board_.board_path("/root/partial/stereo_calib.ini"), "partial\n"));
  auto result = deployer().deploy_rollback("/root/partial", request_);
  ASSERT_FALSE(result);
  EXPECT_EQ(refusal(result).code, "deploy_restore_incomplete");
  EXPECT_TRUE(contains(refusal(result).message, "the backup directory is missing files (the guard refused before "
                                                "**any** copy) (returned 3)"));
  expect_live_untouched();

  // A backup path carrying quotes and a second command must be refused, and the marker must appear
  // neither on the board side nor on the host.
  result = deployer().deploy_rollback("/root/b'; touch /root/INJECTED; echo '", request_);
  ASSERT_FALSE(result);
  EXPECT_EQ(refusal(result).code, "deploy_restore_incomplete");
  EXPECT_FALSE(fs::exists(board_.board_path("/root/INJECTED")));
  EXPECT_FALSE(fs::exists("/root/INJECTED"));

  const fs::path sentinel = temp_.path() / "proxy-ran";
  // A host starting with a dash would be read by ssh as an option; it must be refused as no board,
  // with no proxy command run.
  request_.board_host = "-oProxyCommand=touch " + sentinel.string() + "@x";
  result = upload();
  ASSERT_FALSE(result);
  EXPECT_EQ(refusal(result).code, "deploy_no_board");
  EXPECT_FALSE(fs::exists(sentinel));
  // Every recorded command must be non-empty, and none may be scp.
  for (const auto& record : board_.argv_records()) EXPECT_FALSE(record.empty() || record[0] == "scp");
}

// The restore copies one file at a time: a copy failing part-way leaves the
// files before it already restored, and the result must say so.
TEST_F(DeployerRig, RollbackFailingPartWayReportsAChangedBoard) {
  // Upload first, so a real backup exists and one restart is already counted.
  const auto uploaded = upload();
  ASSERT_TRUE(uploaded) << message_of(uploaded);
  // Failing the copy of the second file leaves the first one already restored.
  board_.set_knob("cp_fail", "stereo_calib_left_mesh.bin");
  const auto result = deployer().deploy_rollback("/root/calib-backup-test-1", request_);
  ASSERT_FALSE(result);
  EXPECT_EQ(after(result).message,
            "rollback failed: the backup was not copied back completely (returned 1); some files may already have "
            "been copied back from /root/calib-backup-test-1, so the board's calibration may be a mix of the backup "
            "and the files it replaces");
  EXPECT_TRUE(after(result).detail.starts_with("cp: cannot create regular file")) << after(result).detail;
  EXPECT_TRUE(contains(after(result).detail, "\nrollback (copy the old calibration back and reload): "
                                             "{\"name\":\"deploy\",\"args\":{\"restore_backup\":\"/root/"
                                             "calib-backup-test-1\",\"board_host\":\"root@127.0.0.1\"}}"))
      << after(result).detail;
  EXPECT_EQ(after(result).backup_directory, "/root/calib-backup-test-1");
  // The ini is old again while the left mesh still matches the package: the board is the mix the
  // message warns of, and no reload followed.
  EXPECT_EQ(live_text("stereo_calib.ini"), "old stereo_calib.ini\n");
  EXPECT_EQ(sha256_file_hex(live("stereo_calib_left_mesh.bin")).value_or("?"),
            sha256_file_hex(package_ / "stereo_calib_left_mesh.bin").value_or("!"));
  EXPECT_EQ(board_.restarted_units().size(), 1u) << "no reload after a failed restore";
}

// With no board host given, the deployer must find the board over the USB link on its own and
// reach it at the link's fixed board address.
TEST(DeployerDiscovery, UploadOverTheUsbLink) {
  LQ_REQUIRE_RIG();
  TempTree temp;
  const auto package = temp.path() / "calib";
  ASSERT_EQ(write_calibration_package(package), "");
  fake_board::UsbBoardLink link;
  auto linked = link.start();
  ASSERT_TRUE(linked) << linked.error();
  fake_board::FakeBoard board;
  auto started = board.start({.address = std::string(fake_board::kBoardLinkAddress), .netns_pid = link.board_netns_pid()});
  ASSERT_TRUE(started) << started.error();
  fake_board::FakeNetTools tools;
  const auto tools_started = tools.start(false, true);
  ASSERT_TRUE(tools_started) << tools_started.error();
  // Every nmcli call fails, and the upload must still succeed.
  tools.set_nmcli_knob("fail_all");

  DeployConfig config;
  config.fixed_identifier = "usb";
  config.app_wait_seconds = 3;
  config.confirm_interval_seconds = 0.2;
  // Discovery reads the interfaces from the link's class directory, not the host's.
  config.nic_class_directory = link.nic_class_dir().string();
  auto services = system_deploy_transport();
  services.video_nodes = std::make_shared<DirectoryVideoNodes>(temp.path());
  const BoardDeployer deployer(config, services);
  const auto result = deployer.deploy_upload(package, DeployRequest{});
  ASSERT_TRUE(result) << message_of(result);
  // The bare link address gets the default root user.
  EXPECT_EQ(result->target, "root@10.215.214.1");
  EXPECT_TRUE(result->app_confirmed);
  EXPECT_EQ(sha256_file_hex(board.board_path("/opt/lumiquart-r7x2/current/data/manifest.json")).value_or("?"),
            sha256_file_hex(package / "manifest.json").value_or("!"));
}

}  // namespace
}  // namespace station::deploy
