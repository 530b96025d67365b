// The three commands through the dispatcher and its board worker, against
// the fake board (a real sshd in the rig's namespaces).

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/device_management/board_calibration.h"
#include "app/shell/tests/contract_check.h"
#include "app/shell/tests/dispatch_harness.h"
#include "base/json.h"
#include "tools/fake_board/fake_board.h"
#include "tools/fake_board/rig_guard.h"

namespace device_management {
namespace {

namespace fs = std::filesystem;
using shell::testing_dispatch::Harness;
using shell::testing_dispatch::Replies;
using fake_board::read_text;
using fake_board::write_text;

const std::string kData(kBoardDataDir);

std::string json_text(std::string_view text) { return base::json::dump_compact(base::json::Value(std::string(text))); }

// "ok <json>" or "reject <json>".
std::string describe(const shell::CommandReply& reply) {
  if (const auto* ok = std::get_if<shell::JsonReply>(&reply)) return "ok " + ok->json;
  if (const auto* no = std::get_if<shell::RejectReply>(&reply)) return "reject " + no->json;
  return "bytes";
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
    names.insert(it->path().filename().string());
  return names;
}

class BoardCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    LQ_REQUIRE_RIG();
    start();
  }
  virtual fake_board::FakeBoardOptions options() { return {}; }
  void start() {
    auto started = board_.start(options());
    ASSERT_TRUE(started) << started.error();
    local_ = board_.root() / "host";
    fs::create_directories(local_);
  }

  // One command through the dispatcher; waits for its one answer.
  std::string call(const std::string& command, const base::json::Value& args) {
    Replies replies;
    EXPECT_TRUE(harness_.call(command, base::json::dump_compact(args), replies));
    for (int i = 0; i < 1200 && replies.now().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto answers = replies.now();
    EXPECT_EQ(answers.size(), 1u);
    if (!answers.empty()) answered_.push_back({command, answers[0].reply});
    return answers.empty() ? "none" : describe(answers[0].reply);
  }
  std::string upload(const fs::path& dir) {
    return call("upload_calibration_package", {{"boardHost", "127.0.0.1"}, {"calibDir", dir.string()}});
  }
  std::string restore(const std::string& dir) {
    return call("restore_calibration", {{"boardHost", "127.0.0.1"}, {"backupDir", dir}});
  }
  std::string list() { return call("list_calibration_backups", {{"boardHost", "127.0.0.1"}}); }

  // A package directory on the host.
  fs::path package(const std::string& name, const std::vector<std::string>& files, std::size_t bytes = 16) {
    const fs::path dir = local_ / name;
    for (const auto& file : files) EXPECT_TRUE(write_text(dir / file, std::string(bytes, 'n') + file));
    return dir;
  }
  fs::path data() const { return board_.board_path(kData); }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> found;
    for (const auto& name : names_in(board_.board_path("/root")))
      if (name.starts_with("calib-backup-")) found.push_back(board_.board_path("/root") / name);
    return found;
  }
  bool ssh_ran() const {
    for (const auto& record : board_.argv_records())
      if (!record.empty() && (record[0] == "ssh" || record[0] == "scp")) return true;
    return false;
  }

  fake_board::FakeBoard board_;
  Harness harness_;
  fs::path local_;
  std::vector<shell::testing_contract::ContractCase> answered_;  // every reply of call(), in order
};

const std::set<std::string> kOld = {"manifest.json", "stereo_calib.ini", "stereo_calib_left_mesh.bin",
                                    "stereo_calib_right_mesh.bin"};

TEST_F(BoardCommandsTest, UploadCopiesRegularFilesAfterABackupAndRestarts) {
  const auto dir = package("pkg", {"stereo_calib.ini", "stereo_calib_left_mesh.bin", "extra.txt", "manifest.json"});
  fs::create_directories(dir / "sub");
  ASSERT_TRUE(write_text(dir / "sub" / "inner.txt", "x"));
  const auto reply = upload(dir);
  const auto made = backups();
  ASSERT_EQ(made.size(), 1u) << reply;
  const std::string backup = "/root/" + made[0].filename().string();
  EXPECT_EQ(reply, "ok " + json_text("calibration files uploaded to " + kData +
                                     " and the service restarted (the old calibration was backed up to " + backup + ")"));
  EXPECT_EQ(names_in(made[0]), kOld);
  EXPECT_EQ(read_text(made[0] / "stereo_calib.ini"), "old stereo_calib.ini\n");
  EXPECT_EQ(read_text(data() / "stereo_calib.ini"), std::string(16, 'n') + "stereo_calib.ini");
  EXPECT_EQ(read_text(data() / "extra.txt"), std::string(16, 'n') + "extra.txt");
  EXPECT_FALSE(fs::exists(data() / "sub"));
  EXPECT_FALSE(fs::exists(data() / "inner.txt"));
  EXPECT_EQ(board_.restarted_units(), std::vector<std::string>{"lumiquart-r7x2"});
}

TEST_F(BoardCommandsTest, UploadTellsARestartThatFailed) {
  board_.set_knob("restart_fail");
  const auto reply = upload(package("pkg", {"stereo_calib.ini"}));
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(reply, "reject " + json_text("calibration files uploaded to " + kData +
                                         " (the old calibration was backed up to /root/" +
                                         backups()[0].filename().string() +
                                         "), but restarting the service failed (returned 1): Job for lumiquart-r7x2 "
                                         "failed because the control process exited with error code."));
}

TEST_F(BoardCommandsTest, UploadIntoAnEmptyDataDirectory) {
  for (const auto& name : kOld) fs::remove(data() / name);
  const auto reply = upload(package("pkg", {"stereo_calib.ini"}));
  EXPECT_TRUE(reply.starts_with("ok ")) << reply;
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_TRUE(names_in(backups()[0]).empty());
}

TEST_F(BoardCommandsTest, UploadWithoutIniRunsNothing) {
  const auto reply = upload(package("pkg", {"manifest.json"}));
  EXPECT_EQ(reply, "reject " + json_text("calibration directory is missing stereo_calib.ini"));
  EXPECT_FALSE(ssh_ran());
}

TEST_F(BoardCommandsTest, UploadRefusesWhenThisSecondsBackupExists) {
  // Every identifier the next minute could produce is taken.
  const auto now = std::chrono::system_clock::now();
  for (int s = 0; s < 60; ++s)
    fs::create_directories(board_.board_path("/root/calib-backup-" + timestamp_identifier(now + std::chrono::seconds(s))));
  const auto reply = upload(package("pkg", {"stereo_calib.ini"}));
  EXPECT_TRUE(reply.starts_with("reject " + json_text("backup failed: the old calibration was not backed up (returned 1: mkdir: cannot create directory").substr(0, 80)))
      << reply;
  EXPECT_TRUE(reply.ends_with("nothing was uploaded\"")) << reply;
  EXPECT_EQ(read_text(data() / "stereo_calib.ini"), "old stereo_calib.ini\n");
  EXPECT_TRUE(board_.restarted_units().empty());
}

class SmallDataDiskTest : public BoardCommandsTest {
 protected:
  // Room for two files of 40 KiB, not three.
  fake_board::FakeBoardOptions options() override { return {.data_tmpfs_bytes = 100 * 1024}; }

  // A backup on the board and a package on the host, each of three 40 KiB
  // files. For an upload of the package, then a restore of the backup (the
  // `upload` flag of `tail`), each into a data directory emptied and then
  // given what `prepare` writes: the change stops at its third file, its
  // reply ends with `tail` of the backup the change made first, nothing is
  // restarted, and `check` looks at that backup before it is removed.
  void each_stopped_change(const std::function<void()>& prepare,
                           const std::function<std::string(bool upload, const std::string& before)>& tail,
                           const std::function<void(const std::string& before)>& check) {
    const std::vector<std::string> files = {"stereo_calib.ini", "stereo_calib_left_mesh.bin",
                                            "stereo_calib_right_mesh.bin"};
    for (const auto& name : files) ASSERT_TRUE(write_text(board_.board_path("/root/" + kSaved) / name, std::string(40 * 1024, 's')));
    const fs::path pkg = package("pkg", files, 40 * 1024);
    for (const bool with_upload : {true, false}) {
      SCOPED_TRACE(with_upload ? "upload" : "restore");
      for (const auto& name : names_in(data())) fs::remove(data() / name);
      prepare();
      const std::string reply = with_upload ? upload(pkg) : restore("/root/" + kSaved);
      std::string before;
      for (const auto& dir : backups())
        if (dir.filename() != kSaved) before = "/root/" + dir.filename().string();
      ASSERT_FALSE(before.empty()) << reply;
      EXPECT_TRUE(reply.ends_with(tail(with_upload, before) + "\"")) << reply;
      EXPECT_TRUE(board_.restarted_units().empty());
      check(before);
      for (const auto& dir : backups())
        if (dir.filename() != kSaved) fs::remove_all(dir);
    }
  }
  static inline const std::string kSaved = "calib-backup-20250101-000000";
};

TEST_F(SmallDataDiskTest, UploadStopsAtTheFileThatDoesNotFitAndNamesTheBackup) {
  // The small disk hides the seeded calibration: the board gets one again.
  for (const auto& name : kOld) ASSERT_TRUE(write_text(data() / name, "in use " + name));
  const auto reply = upload(package("pkg", {"stereo_calib.ini", "stereo_calib_left_mesh.bin", "stereo_calib_right_mesh.bin"}, 40 * 1024));
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_TRUE(reply.starts_with("reject \"failed to upload ")) << reply;
  EXPECT_TRUE(reply.ends_with(" (the files copied before it are already live: restore /root/" +
                              backups()[0].filename().string() + " to go back)\""))
      << reply;
  EXPECT_TRUE(board_.restarted_units().empty());
}

// The copies stop at the file that does not fit: the reply says the data
// directory may now hold a mix, names the backup made just before, and
// restoring that backup as the reply says puts the calibration back.
TEST_F(SmallDataDiskTest, RestoreThatStopsPartWayNamesTheBackupToPutBack) {
  for (const auto& name : kOld) ASSERT_TRUE(write_text(data() / name, "in use " + name));
  const std::string saved = "calib-backup-20250101-000000";
  for (const char* name : {"stereo_calib.ini", "stereo_calib_left_mesh.bin", "stereo_calib_right_mesh.bin"})
    ASSERT_TRUE(write_text(board_.board_path("/root/" + saved) / name, std::string(40 * 1024, 's')));

  const std::string reply = restore("/root/" + saved);
  std::string before;
  for (const auto& dir : backups())
    if (dir.filename() != saved) before = "/root/" + dir.filename().string();
  ASSERT_FALSE(before.empty()) << reply;
  EXPECT_TRUE(reply.starts_with("reject \"restore failed: ")) << reply;
  EXPECT_NE(reply.find("No space left on device"), std::string::npos) << reply;
  const std::string tail = " (returned 1); some files may already have been copied from /root/" + saved + ", so " +
                           kData + " may now hold a mix of the backup's files and the ones they replace, and the "
                           "service was not restarted; the calibration before the restore was backed up to " +
                           before + ": restore " + before + " to put it back";
  EXPECT_TRUE(reply.ends_with(tail + "\"")) << reply;
  EXPECT_EQ(read_text(data() / "stereo_calib.ini"), std::string(40 * 1024, 's'));
  EXPECT_EQ(read_text(data() / "manifest.json"), "in use manifest.json");
  EXPECT_TRUE(board_.restarted_units().empty());

  std::this_thread::sleep_for(std::chrono::seconds(1));  // a new backup identifier
  EXPECT_EQ(restore(before), "ok " + json_text("restored calibration files from " + before + " and restarted the service"));
  for (const auto& name : kOld) EXPECT_EQ(read_text(data() / name), "in use " + name);
  EXPECT_EQ(board_.restarted_units(), std::vector<std::string>{"lumiquart-r7x2"});
}

// On a board that held no calibration, the backup made before a change holds
// none either: restoring it is refused. A change stopped part-way says that
// the board had none, and what the files now there are, instead of naming
// that backup to go back to. Also where the board's shell start-up prints a
// greeting without a final line feed, which the backup's own line follows
// on the same line.
TEST_F(SmallDataDiskTest, AChangeStoppedPartWayOnABoardWithoutCalibrationSaysItHadNone) {
  for (const char* start_up : {"", "printf 'Welcome to the board'\n"}) {
    SCOPED_TRACE(start_up);
    ASSERT_TRUE(write_text(board_.board_path("/root/.bashrc"), start_up));
    each_stopped_change(
        [] {},
        [&](bool upload, const std::string& before) {
          if (upload)
            return " (the files copied before it are already live; the board held no calibration before this upload, "
                   "so " + before + " holds none and there is nothing to go back to: " + kData +
                   " now holds only part of this package until a whole upload completes it)";
          return " (returned 1); some files may already have been copied from /root/" + kSaved + ", so " + kData +
                 " may now hold part of the backup's files, and the service was not restarted; the board held no "
                 "calibration before the restore, so " + before + " holds none and there is nothing to put back: " +
                 kData + " holds at most part of /root/" + kSaved + " until a whole restore of it completes it";
        },
        [&](const std::string& before) {
          // Why no reply may send the operator there.
          EXPECT_TRUE(names_in(board_.board_path(before)).empty());
          std::this_thread::sleep_for(std::chrono::seconds(1));  // a new backup identifier
          EXPECT_EQ(restore(before), "reject " + json_text("restore failed: MISSING stereo_calib.ini"));
        });
  }
}

// The board's shell reads root's ~/.bashrc before an ssh command, and what
// it prints comes first in the command's output. A line there that looks
// like the backup's "no calibration" word must not tell a board that has
// calibration that it had none: the reply still names the backup to go back
// to.
TEST_F(SmallDataDiskTest, StartUpOutputOfTheBoardsShellCannotSayItHadNone) {
  const fs::path started = board_.board_path("/tmp/start-up.log");
  ASSERT_TRUE(write_text(board_.board_path("/root/.bashrc"),
                         "echo NO_CALIBRATION_BEFORE\necho read >>/tmp/start-up.log\n"));
  each_stopped_change(
      [&] {
        for (const auto& name : kOld) ASSERT_TRUE(write_text(data() / name, "in use " + name));
      },
      [&](bool upload, const std::string& before) {
        if (upload) return " (the files copied before it are already live: restore " + before + " to go back)";
        return " (returned 1); some files may already have been copied from /root/" + kSaved + ", so " + kData +
               " may now hold a mix of the backup's files and the ones they replace, and the service was not "
               "restarted; the calibration before the restore was backed up to " + before + ": restore " + before +
               " to put it back";
      },
      [&](const std::string& before) { EXPECT_EQ(names_in(board_.board_path(before)), kOld); });
  // The shell did read the start-up file, so its line was in the output.
  EXPECT_FALSE(read_text(started).empty());
}

TEST_F(BoardCommandsTest, ListingEntries) {
  // A manifest without baseline_mm, and 25 more backups than the board lists.
  ASSERT_TRUE(write_text(board_.board_path("/root/calib-backup-20250101-000000/manifest.json"), "{\"other\": 1}\n"));
  for (int i = 0; i < 25; ++i)
    fs::create_directories(board_.board_path("/root/calib-backup-2024" + std::to_string(1000 + i)));
  const auto reply = list();
  ASSERT_TRUE(reply.starts_with("ok ")) << reply;
  const auto parsed = base::json::parse_strict(reply.substr(3));
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 20u);
  // Reverse sort of full paths: /root/… after /opt/…, so the newest backups lead.
  EXPECT_EQ((*parsed)[0]["directory"], "/root/calib-backup-20250101-000000");
  EXPECT_EQ((*parsed)[0]["timestamp"], "20250101-000000");
  EXPECT_TRUE((*parsed)[0]["baselineMm"].is_null());
  EXPECT_EQ((*parsed)[1]["timestamp"], "20241024");
  EXPECT_EQ((*parsed)[19]["timestamp"], "20241006");
}

TEST_F(BoardCommandsTest, ListingOldBackupAndAwkwardNames) {
  for (const char* name : {"calib-backup-a\"b", "calib-backup-c\\d", "calib-backup-\xff\xfe"})
    fs::create_directories(board_.board_path(std::string("/root/") + name));
  const auto reply = list();
  ASSERT_TRUE(reply.starts_with("ok ")) << reply;
  const auto parsed = base::json::parse_strict(reply.substr(3));
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 4u);
  // The board sorts bytes in reverse: 0xff before "c" before "a".
  EXPECT_EQ((*parsed)[0]["timestamp"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ((*parsed)[1]["timestamp"], "c\\d");
  EXPECT_EQ((*parsed)[2]["timestamp"], "a\"b");
  EXPECT_EQ((*parsed)[3]["directory"], "/opt/lumiquart-r7x2/calibration.bak-old");
  EXPECT_EQ((*parsed)[3]["timestamp"], "old");
  EXPECT_EQ((*parsed)[3]["baselineMm"], 95.5);

  fs::remove_all(board_.board_path("/opt/lumiquart-r7x2/calibration.bak-old"));
  for (const auto& dir : backups()) fs::remove_all(dir);
  EXPECT_EQ(list(), "ok []");
}

TEST_F(BoardCommandsTest, RestoreBringsTheBackupBack) {
  const fs::path backup = board_.board_path("/root/calib-backup-20250101-000000");
  for (const char* name : {"stereo_calib.ini", "stereo_calib_left_mesh.bin", "stereo_calib_right_mesh.bin", "manifest.json"})
    ASSERT_TRUE(write_text(backup / name, std::string("saved ") + name));
  EXPECT_EQ(restore("/root/calib-backup-20250101-000000"),
            "ok " + json_text("restored calibration files from /root/calib-backup-20250101-000000 and restarted the service"));
  for (const char* name : {"stereo_calib.ini", "stereo_calib_left_mesh.bin", "stereo_calib_right_mesh.bin", "manifest.json"})
    EXPECT_EQ(read_text(data() / name), std::string("saved ") + name);
  EXPECT_EQ(board_.restarted_units(), std::vector<std::string>{"lumiquart-r7x2"});
  // The calibration it replaced was backed up first.
  EXPECT_EQ(backups().size(), 2u);

  fs::remove(backup / "manifest.json");
  ASSERT_TRUE(write_text(backup / "stereo_calib.ini", "second"));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a new backup identifier
  EXPECT_TRUE(restore("/root/calib-backup-20250101-000000").starts_with("ok "));
  EXPECT_EQ(read_text(data() / "stereo_calib.ini"), "second");
}

TEST_F(BoardCommandsTest, RestoreFailuresSayWhy) {
  const fs::path backup = board_.board_path("/root/calib-backup-20250101-000000");
  ASSERT_TRUE(write_text(backup / "stereo_calib_left_mesh.bin", "saved"));
  EXPECT_EQ(restore("/root/calib-backup-20250101-000000"), "reject " + json_text("restore failed: MISSING stereo_calib.ini"));
  for (const auto& name : kOld) EXPECT_EQ(read_text(data() / name), "old " + name + "\n");

  // A restart that fails comes after the copies: the reply says the files
  // were replaced and where the calibration before them went.
  ASSERT_TRUE(write_text(backup / "stereo_calib.ini", "saved"));
  board_.set_knob("restart_fail");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string reply = restore("/root/calib-backup-20250101-000000");
  const fs::path before = backups().back();
  EXPECT_EQ(reply, "reject " + json_text("restore failed: the calibration files from "
                                         "/root/calib-backup-20250101-000000 were already copied into " +
                                         kData + " (the calibration before the restore was backed up to /root/" +
                                         before.filename().string() +
                                         "), but restarting the service failed (returned 1): Job for lumiquart-r7x2 "
                                         "failed because the control process exited with error code."));
  EXPECT_EQ(read_text(data() / "stereo_calib.ini"), "saved");
  EXPECT_EQ(read_text(before / "stereo_calib.ini"), "old stereo_calib.ini\n");
}

TEST_F(BoardCommandsTest, InjectionNeverRuns) {
  const fs::path sentinel = board_.root() / "sentinel";
  const std::string s = sentinel.string();
  for (const std::string& host : std::vector<std::string>{"-oProxyCommand=touch " + s, "x;touch " + s, "$(touch " + s + ")", std::string(" 10.0.0.1")}) {
    EXPECT_TRUE(call("list_calibration_backups", {{"boardHost", host}}).starts_with("reject \"invalid boardHost"));
    EXPECT_TRUE(upload(package("pkg", {"stereo_calib.ini"})).starts_with("ok ")) << "baseline upload";
    EXPECT_TRUE(call("upload_calibration_package", {{"boardHost", host}, {"calibDir", (local_ / "pkg").string()}})
                    .starts_with("reject \"invalid boardHost"));
    EXPECT_TRUE(call("restore_calibration", {{"boardHost", host}, {"backupDir", "/root/b"}}).starts_with("reject \"invalid boardHost"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (const std::string& dir : std::vector<std::string>{"/root/b; touch /root/INJECTED; echo", "/root/$(touch /root/I)", "/root/x'y"}) {
    EXPECT_EQ(restore(dir), "reject " + json_text("restore failed: MISSING stereo_calib.ini")) << dir;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // calibDir: an option-looking name is a missing local directory; a
  // "host:dir" name is a local directory copied as such. The folder goes
  // with the fixture: the process leaves it again, or every later board of
  // this program would start its shells in a removed folder.
  struct BackTo {
    fs::path folder;
    ~BackTo() { (void)::chdir(folder.c_str()); }
  } const back_to{fs::current_path()};
  ASSERT_EQ(::chdir(local_.c_str()), 0);
  EXPECT_EQ(upload("-oProxyCommand=touch " + s), "reject " + json_text("calibration directory is missing stereo_calib.ini"));
  package("host:dir", {"stereo_calib.ini"}, 3);
  ASSERT_TRUE(write_text(local_ / "host:dir" / "stereo_calib.ini", "literal"));
  EXPECT_TRUE(upload("host:dir").starts_with("ok "));
  EXPECT_EQ(read_text(data() / "stereo_calib.ini"), "literal");

  EXPECT_FALSE(fs::exists(sentinel));
  EXPECT_FALSE(fs::exists(board_.board_path("/root/INJECTED")));
  EXPECT_FALSE(fs::exists(board_.board_path("/root/I")));
  EXPECT_FALSE(fs::exists(board_.board_path("/tmp/I")));
}

// Each command's answer and failure, against the shapes the page's contract
// gives them.
TEST_F(BoardCommandsTest, RepliesFollowThePagesContract) {
  EXPECT_TRUE(upload(package("pkg", {"stereo_calib.ini"})).starts_with("ok "));
  EXPECT_TRUE(upload(package("bare", {"manifest.json"})).starts_with("reject "));
  const std::string listed = list();
  EXPECT_NE(listed.find(R"("baselineMm":95.5)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("baselineMm":null)"), std::string::npos) << listed;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a new backup identifier
  EXPECT_TRUE(restore("/root/" + backups()[0].filename().string()).starts_with("ok "));
  EXPECT_TRUE(restore("/root/none").starts_with("reject "));
  EXPECT_TRUE(call("list_calibration_backups", {{"boardHost", "-x"}}).starts_with("reject "));
  shell::testing_contract::expect_replies_follow_contract(answered_);
}

TEST_F(BoardCommandsTest, AnswersOnceEachInArrivalOrder) {
  Replies replies;
  ASSERT_TRUE(harness_.call("list_calibration_backups", R"({"boardHost":"127.0.0.1"})", replies));
  ASSERT_TRUE(harness_.call("restore_calibration", R"({"boardHost":"127.0.0.1","backupDir":"/root/none"})", replies));
  ASSERT_TRUE(harness_.call("list_calibration_backups", R"({"boardHost":"-x"})", replies));
  ASSERT_TRUE(harness_.call("upload_calibration_package", R"({"boardHost":"127.0.0.1"})", replies));
  for (int i = 0; i < 1200 && replies.now().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto answers = replies.now();
  ASSERT_EQ(answers.size(), 4u);
  // The argument error answers at once, before the board worker's three.
  EXPECT_EQ(describe(answers[0].reply),
            "reject \"invalid args `calibDir` for command `upload_calibration_package`: missing field `calibDir`\"");
  EXPECT_TRUE(describe(answers[1].reply).starts_with("ok [")) << describe(answers[1].reply);
  EXPECT_EQ(describe(answers[2].reply), "reject " + json_text("restore failed: MISSING stereo_calib.ini"));
  EXPECT_TRUE(describe(answers[3].reply).starts_with("reject \"invalid boardHost -x"));
  EXPECT_EQ(answers[1].thread, answers[2].thread);
  EXPECT_EQ(answers[2].thread, answers[3].thread);
}

}  // namespace
}  // namespace device_management
