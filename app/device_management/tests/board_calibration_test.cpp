// The board calibration bodies without a board: texts, the listing parser,
// and the commands they send, with a runner that records and answers.

#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/device_management/board_calibration.h"
#include "app/station/deploy/remote_shell.h"
#include "base/json.h"

namespace device_management {
namespace {

namespace fs = std::filesystem;
using station::deploy::CommandOutput;
using Args = std::vector<std::string>;

// A host directory that ordinary users may pass through (mode 0711).
class HostDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory as 0700; if it fails,
  // path_ stays empty. Mode 0711 then lets a process that has switched to another user enter the
  // directory without listing it.
  HostDir() {
    std::string pattern = (fs::temp_directory_path() / "lq-board-calib-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    std::error_code ignored;
    fs::permissions(path_, fs::perms(0711), ignored);
  }
  // Owner permissions are added back to every entry before removal, so a directory a test set to
  // 0111 can be read and emptied by remove_all; every error is ignored, so teardown never throws.
  ~HostDir() {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // Each file is written with its own name as its content, so every package file is non-empty.
  fs::path package(const std::string& name, const std::vector<std::string>& files) const {
    const fs::path dir = path_ / name;
    fs::create_directories(dir);
    for (const auto& file : files) std::ofstream(dir / file) << file;
    return dir;
  }

 private:
  fs::path path_;
};

// The last case shows a time before the epoch clamps to the epoch; the second shows 999 ms is
// dropped, not rounded up into the next second.
TEST(BoardTexts, TimestampIdentifier) {
  using namespace std::chrono;
  EXPECT_EQ(timestamp_identifier(system_clock::time_point(seconds(0))), "19700101-000000");
  EXPECT_EQ(timestamp_identifier(system_clock::time_point(seconds(1735689599) + milliseconds(999))), "20241231-235959");
  EXPECT_EQ(timestamp_identifier(system_clock::time_point(seconds(-5))), "19700101-000000");
}

TEST(BoardTexts, BackupEntryFromDir) {
  // The "calibration.bak-" and "calib-backup-" prefixes are stripped from the last path part,
  // which can leave an empty timestamp; without the hyphen, or with another name, the whole last
  // part is the timestamp.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/lumiquart-r7x2/calibration.bak-old", "old"},
      {"/root/calib-backup-20250101-000000", "20250101-000000"},
      {"/root/calib-backup-", ""},
      {"/opt/lumiquart-r7x2/calibration.bak-", ""},
      {"/opt/lumiquart-r7x2/calibration.bak", "calibration.bak"},
      {"/srv/other", "other"},
      {"plain", "plain"},
  };
  for (const auto& [dir, timestamp] : cases) {
    // The baseline 1.5 goes into the entry but is not checked here; only the directory and
    // timestamp are.
    const auto entry = backup_entry_from_dir(dir, 1.5);
    EXPECT_EQ(entry.directory, dir);
    EXPECT_EQ(entry.timestamp, timestamp) << dir;
  }
}

TEST(BoardTexts, ListingParser) {
  // A BASELINE before any DIR is dropped, DIR values are trimmed of spaces, and the last entry
  // counts even without a closing "---".
  const auto entries = parse_backup_listing(
      "BASELINE=5\n"
      "DIR= /root/calib-backup-2 \nBASELINE=95.25\n---\n"
      "DIR=/root/calib-backup-1\n---\n"
      "DIR=/a\nBASELINE=1.2.3\n---\n"
      "DIR=/b\nBASELINE=.\n---\n"
      "DIR=/c\nBASELINE=\n---\n"
      "DIR=/d\nBASELINE=60\n");
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].directory, "/root/calib-backup-2");
  EXPECT_EQ(entries[0].baseline_mm, 95.25);
  // Entries 1 to 4 have no baseline: entry 1 has no BASELINE line, and "1.2.3", "." and an empty
  // value are not accepted as numbers.
  for (std::size_t i = 1; i < 5; ++i) EXPECT_FALSE(entries[i].baseline_mm) << entries[i].directory;
  EXPECT_EQ(entries[5].baseline_mm, 60.0);
  // Only the first 86 characters are compared: the whole first object and the start of the second.
  EXPECT_EQ(backup_listing_json(entries).substr(0, 86),
            R"([{"directory":"/root/calib-backup-2","timestamp":"2","baselineMm":95.25},{"directory":)");
  // A "---" with no DIR before it opens no entry, and the BASELINE after it has no DIR, so nothing
  // is listed.
  EXPECT_EQ(backup_listing_json(parse_backup_listing("---\nBASELINE=3\n")), "[]");
  // The quote and backslash are escaped, and the invalid byte 0xff comes out as the UTF-8
  // replacement character EF BF BD.
  EXPECT_EQ(backup_listing_json({{"/x\"\\\xff", "t", 0.1}}), "[{\"directory\":\"/x\\\"\\\\\xEF\xBF\xBD\",\"timestamp\":\"t\",\"baselineMm\":0.1}]");
}

// Records every program and answers from a list (status 0 by default).
struct Recorder {
  // Argument vectors in call order; a test that reuses a recorder sees the earlier calls too
  // unless it clears them.
  std::vector<Args> calls;
  std::vector<CommandOutput> answers;
  // The lambda captures this, so the recorder must outlive, and stay at the same address as, every
  // context it hands out. The call's second and third arguments are ignored.
  BoardCalibrationContext context() {
    return {.run = [this](const Args& args, std::string_view, double) {
              calls.push_back(args);
              // Call n gets answers[n-1]; calls past the end of the list get a default
              // CommandOutput.
              if (calls.size() <= answers.size()) return answers[calls.size() - 1];
              return CommandOutput{};
            },
            .clock = &clock};
  }
  // The fixed time formats as 20241231-235959, the suffix the tests expect in backup directory
  // names.
  base::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1735689599))};
};

// The backup command's token (32 lower-case hexadecimal digits after the
// "no calibration" word), taken out of the command and replaced by "<token>".
std::string take_token(std::string& command) {
  // An empty result means the word is missing or one of the following characters is not a
  // lower-case hex digit; a command that ends early gives a token shorter than 32, which the
  // callers' size checks catch.
  const std::string word = "echo NO_CALIBRATION_BEFORE ";
  const auto at = command.find(word);
  if (at == std::string::npos) return {};
  const std::string token = command.substr(at + word.size(), 32);
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  command.replace(at + word.size(), token.size(), "<token>");
  return token;
}

// A restore runs three programs in order: the backup, the copy out of the backup directory, and
// the service restart.
TEST(BoardCommands, RestoreQuotesEveryValueAndKeepsTheGlobOutside) {
  Recorder recorder;
  const auto reply = restore_calibration(recorder.context(), "board-1", "/root/x'y z");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "restored calibration files from /root/x'y z and restarted the service");
  ASSERT_EQ(recorder.calls.size(), 3u);
  // The token is random, so it is cut out of the command before the whole argument vector is
  // compared.
  const std::string token = take_token(recorder.calls[0].back());
  EXPECT_EQ(token.size(), 32u) << recorder.calls[0].back();
  EXPECT_EQ(recorder.calls[0],
            station::deploy::ssh_arguments(
                "root@board-1",
                "mkdir -p /opt/lumiquart-r7x2/current/data && mkdir /root/calib-backup-20241231-235959 && set -- "
                "/opt/lumiquart-r7x2/current/data/* && if [ -e \"$1\" ]; then cp -a \"$@\" "
                "/root/calib-backup-20241231-235959/; fi && if [ ! -f "
                "/root/calib-backup-20241231-235959/stereo_calib.ini ]; then echo NO_CALIBRATION_BEFORE <token>; fi",
                false));
  // The directory is single-quoted with '\'' for its own quote, while the stereo_calib*.* glob
  // stays outside the quotes so the board's shell expands it.
  EXPECT_EQ(recorder.calls[1].back(),
            "[ -f '/root/x'\\''y z'/stereo_calib.ini ] || { echo \"MISSING stereo_calib.ini\" >&2; exit 3; }; mkdir -p "
            "/opt/lumiquart-r7x2/current/data && cp -f '/root/x'\\''y z'/stereo_calib*.* "
            "/opt/lumiquart-r7x2/current/data/ && if [ -e '/root/x'\\''y z'/manifest.json ]; then cp -f "
            "'/root/x'\\''y z'/manifest.json /opt/lumiquart-r7x2/current/data/; fi");
  EXPECT_EQ(recorder.calls[2], station::deploy::ssh_arguments("root@board-1", "systemctl restart lumiquart-r7x2", false));
  // Every command has a token of its own.
  ASSERT_TRUE(restore_calibration(recorder.context(), "board-1", "/root/x'y z"));
  ASSERT_EQ(recorder.calls.size(), 6u);
  const std::string next = take_token(recorder.calls[3].back());
  EXPECT_EQ(next.size(), 32u) << recorder.calls[3].back();
  EXPECT_NE(next, token);
}

// Only names no shell reads anything into reach scp's remote path: an older
// host scp hands that path to the board's shell as root.
TEST(BoardCommands, UploadRefusesUnsafeFileNamesBeforeTheBoard) {
  const HostDir host;
  // Shell separators, spaces, $( ), a quote, non-ASCII bytes and a tab are each refused.
  const std::vector<std::string> unsafe{"a;reboot;.ini", "x y.bin", "$(id).txt", "a'b", "m\xc3\xa9sh.bin", "tab\tname"};
  for (std::size_t i = 0; i < unsafe.size(); ++i) {
    const std::string& name = unsafe[i];
    SCOPED_TRACE(name);
    // Each unsafe name sits in a package of its own next to a valid ini, so only that one name can
    // cause the refusal.
    const fs::path dir = host.package("pkg-" + std::to_string(i), {"stereo_calib.ini", name});
    Recorder recorder;
    const auto reply = upload_calibration_package(recorder.context(), "10.0.0.1", dir.string());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "calibration directory " + dir.string() +
                                 " has a file name other than letters, digits, \".\", \"_\" and \"-\": " +
                                 (name == "tab\tname" ? std::string("tab\\tname") : name) + "; nothing was uploaded");
    EXPECT_TRUE(recorder.calls.empty());
  }
  Recorder recorder;
  // The upper-case extension and the hyphen are accepted; three files give one copy each, plus the
  // backup and the restart.
  const fs::path safe = host.package("safe", {"stereo_calib.ini", "stereo_calib_left_mesh.bin", "extra-1.TXT"});
  ASSERT_TRUE(upload_calibration_package(recorder.context(), "10.0.0.1", safe.string()));
  EXPECT_EQ(recorder.calls.size(), 5u);  // backup, three copies, restart
}

// A directory whose ini can be examined but which cannot be listed (mode
// 0111, as an ordinary user) uploads nothing: no backup, no restart, no
// reply that claims a copy.
TEST(BoardCommands, UploadStopsWhenTheDirectoryCannotBeListed) {
  const HostDir host;
  const fs::path dir = host.package("sealed", {"stereo_calib.ini"});
  // Execute-only: the ini can still be reached by its full path, but the directory cannot be
  // listed.
  fs::permissions(dir, fs::perms(0111));
  const auto upload_as_a_user = [&] {
    // Root lists every directory; an ordinary user does not.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      std::fprintf(stderr, "cannot become an ordinary user\n");
      std::exit(2);
    }
    Recorder recorder;
    const auto reply = upload_calibration_package(recorder.context(), "10.0.0.1", dir.string());
    const std::string expected =
        "cannot list the calibration directory " + dir.string() + ": Permission denied; nothing was uploaded";
    if (reply || reply.error() != expected || !recorder.calls.empty()) {
      std::fprintf(stderr, "reply: %s, %zu programs run\n", reply ? reply->c_str() : reply.error().c_str(),
                   recorder.calls.size());
      std::exit(1);
    }
    std::fprintf(stderr, "refused before the board\n");
    std::exit(0);
  };
  // EXPECT_EXIT runs the lambda in a child process, so giving up root affects only the child; the
  // parent keeps its rights for HostDir's cleanup.
  EXPECT_EXIT(upload_as_a_user(), testing::ExitedWithCode(0), "refused before the board");
}

TEST(BoardCommands, ListingSendsTheScriptAsItStands) {
  Recorder recorder;
  // A backup with no manifest has no BASELINE line, so its baseline is JSON null.
  recorder.answers = {CommandOutput{"DIR=/root/calib-backup-1\n---\n", "", 0}};
  EXPECT_EQ(list_calibration_backups(recorder.context(), "10.0.0.1").value_or("?"),
            R"([{"directory":"/root/calib-backup-1","timestamp":"1","baselineMm":null}])");
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].back(),
            "for d in $(ls -d /opt/lumiquart-r7x2/calibration.bak-* /root/calib-backup-* 2>/dev/null | sort -r | "
            "head -20); do   echo DIR=$d;   if [ -f $d/manifest.json ]; then     BL=$(grep baseline_mm "
            "$d/manifest.json | head -1 | sed 's/[^0-9.]//g');     echo BASELINE=$BL;   fi;   echo ---; done");
  // Status 255 from the ssh client; the error carries its stderr with the trailing CR LF removed.
  recorder.answers = {CommandOutput{"", "ssh: connect to host 10.0.0.1 port 22: No route to host\r\n", 255}};
  recorder.calls.clear();
  EXPECT_EQ(list_calibration_backups(recorder.context(), "10.0.0.1").error(),
            "failed to read the calibration backup list: ssh: connect to host 10.0.0.1 port 22: No route to host");
}

TEST(BoardCommands, FailedBackupStopsBeforeAnyCopyOrRestore) {
  Recorder recorder;
  // The backup is the first call, so its failure ends the restore before any copy or restart is
  // attempted.
  recorder.answers = {CommandOutput{"", "mkdir: cannot create directory '/root/calib-backup-x': File exists\n", 1}};
  const auto restored = restore_calibration(recorder.context(), "10.0.0.1", "/root/b");
  EXPECT_EQ(restored.error(),
            "backup failed: the old calibration was not backed up (returned 1: mkdir: cannot create directory "
            "'/root/calib-backup-x': File exists); nothing was restored");
  EXPECT_EQ(recorder.calls.size(), 1u);
}

// The runner cuts the restart off at its deadline, but on the board it goes
// on: the reply says it did not answer, not that it failed.
TEST(BoardCommands, RestartThatDidNotAnswerIsNotCalledFailed) {
  const HostDir host;
  const fs::path dir = host.package("pkg", {"stereo_calib.ini"});
  const std::string backup = "/root/calib-backup-20241231-235959";
  const std::string data = "/opt/lumiquart-r7x2/current/data";
  // Status 124 together with a timed-out message stands for a runner deadline; status 1 stands for
  // a real service failure.
  const CommandOutput timed_out{"", "systemctl restart lumiquart-r7x2 timed out (15s)", 124};
  const CommandOutput failed{"", "Job for lumiquart-r7x2 failed.\n", 1};
  struct Case {
    bool upload;
    CommandOutput restart;
    std::string reply;
  };
  // Only a failed restore is prefixed "restore failed:"; every case is still an error reply, even
  // when the restart only timed out.
  const std::vector<Case> cases = {
      {true, timed_out,
       "calibration files uploaded to " + data + " (the old calibration was backed up to " + backup +
           "), but restarting the service did not answer within the time-out (15s); it may still be restarting"},
      {true, failed,
       "calibration files uploaded to " + data + " (the old calibration was backed up to " + backup +
           "), but restarting the service failed (returned 1): Job for lumiquart-r7x2 failed."},
      {false, timed_out,
       "the calibration files from /root/b were copied into " + data + " (the calibration before the restore was "
       "backed up to " + backup + "), but restarting the service did not answer within the time-out (15s); it may "
       "still be restarting"},
      {false, failed,
       "restore failed: the calibration files from /root/b were already copied into " + data + " (the calibration "
       "before the restore was backed up to " + backup + "), but restarting the service failed (returned 1): Job "
       "for lumiquart-r7x2 failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Recorder recorder;
    // Backup and copies answer 0; the restart comes last.
    recorder.answers = {CommandOutput{}, CommandOutput{}, c.restart};
    const auto reply = c.upload ? upload_calibration_package(recorder.context(), "10.0.0.1", dir.string())
                                : restore_calibration(recorder.context(), "10.0.0.1", "/root/b");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.reply);
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[2].back(), "systemctl restart lumiquart-r7x2");
  }
}

TEST(BoardCommands, RefusedArgumentsRunNothing) {
  Recorder recorder;
  // Refused forms: a leading dash read as an ssh option, shell metacharacters, a leading space, a
  // newline (shown as \n) and a user@ prefix.
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"-oProxyCommand=touch /x", "invalid boardHost -oProxyCommand=touch /x: give the board's IPv4 address or host name"},
      {"x;touch /x", "invalid boardHost x;touch /x: give the board's IPv4 address or host name"},
      {" 10.0.0.1", "invalid boardHost  10.0.0.1: give the board's IPv4 address or host name"},
      {"b\n", "invalid boardHost b\\n: give the board's IPv4 address or host name"},
      {"root@b", "invalid boardHost root@b: give the board's IPv4 address or host name"},
  };
  for (const auto& [host, text] : hosts) {
    EXPECT_EQ(list_calibration_backups(recorder.context(), host).error(), text);
    EXPECT_EQ(restore_calibration(recorder.context(), host, "/root/b").error(), text);
    // The host error comes back rather than one about the missing /nowhere, so the host is checked
    // before the directory.
    EXPECT_EQ(upload_calibration_package(recorder.context(), host, "/nowhere").error(), text);
  }
  // A relative path, an empty path, a trailing newline and a leading dash are all refused as
  // backup directories.
  for (const char* dir : {"root/b", "", "/root/b\n", "-x"}) {
    EXPECT_TRUE(restore_calibration(recorder.context(), "b", dir).error().starts_with("invalid backupDir ")) << dir;
  }
  // One recorder serves every refused call above, so an empty list proves none of them reached the
  // runner.
  EXPECT_TRUE(recorder.calls.empty());
}

}  // namespace
}  // namespace device_management
