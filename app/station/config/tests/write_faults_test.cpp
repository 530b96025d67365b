// What a write-back leaves behind when the system fails it: the file is
// always whole, old or new, and no temporary stays at a final name.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <random>
#include <thread>

#include "app/station/config/pose_edits.h"
#include "app/station/config/tests/edit_fixture.h"
#include "app/station/config/write_back.h"
#include "tests/support/child_process.h"

namespace station {
namespace {

using testing::EditFixture;

// Two poses that differ in their first five counts and share the sixth, so a read-back shows which
// whole edit landed.
constexpr JointCounts kFirst{1000, 1001, 1002, 1003, 1004, 1200};
constexpr JointCounts kSecond{3000, 3001, 3002, 3003, 3004, 1200};

// The config file does not exist. write_config_atomically reads the current file before writing
// anything, so it fails with the OS "no such file" text. add_pose_key reports a read failure. No
// backup or temporary is created, so the folder stays empty.
TEST(WriteFaults, MissingFile) {
  testing::TempDir dir;
  const auto path = dir / "config.kelmor.toml";
  auto written = write_config_atomically(path, "x = 1\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(),
            "Failed to write config " + path.string() + ": No such file or directory (os error 2)");
  auto added = add_pose_key(path, "near", "a1", kFirst);
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().is<config_error::ReadFailed>());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A file-size limit of one byte more than the current text lets the backup copy (same size) fit
// but not the longer new text. The limit is set in a forked child so the test process keeps no
// limit, and the child sends its outcome back through a pipe.
TEST(WriteFaults, AFileSizeLimitLeavesTheFileAndNoTemporary) {
  EditFixture file;
  const std::string before = file.text();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the backup (the old size) but not for the longer new text.
    ::signal(SIGXFSZ, SIG_IGN);
    // Ignoring SIGXFSZ just before this turns an over-limit write into an EFBIG error instead of a
    // kill.
    const rlimit limit{before.size() + 1, before.size() + 1};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The long pose name makes the new text longer than the old, so only the config's own
    // temporary crosses the limit.
    auto result = add_pose_key(file.path(), "far", "with-a-long-name", kFirst);
    const std::string text = result ? std::string("written") : result.error().text();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  // Waiting for the child first means all of its text is already in the pipe. A read of zero or
  // less yields empty text, which then fails both prefix checks with the text printed.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  char buffer[1024];
  const ssize_t n = ::read(report[0], buffer, sizeof buffer);
  ::close(report[0]);
  const std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  // A write that fails at the temporary is reported under the temporary's name, so the message
  // names "<path>.tmp-…" rather than the config.
  const std::string prefix = "Failed to write config " + file.path().string() + ".tmp-";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  EXPECT_TRUE(text.ends_with(": File too large (os error 27)")) << text;
  EXPECT_EQ(file.text(), before);
  // Only the config and its backup remain, so the failed temporary was removed.
  EXPECT_EQ(file.entries(), (std::vector<std::string>{"config.kelmor.toml", "config.kelmor.toml.bak"}));
}

// Fails with EIO only when the target name equals the config's bare name. The backup's rename to
// the ".bak" name still goes through, so only the final replace fails.
int rename_fails_onto_config(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  if (std::string_view(newpath) == "config.kelmor.toml") {
    errno = EIO;
    return -1;
  }
  return ::renameat(olddirfd, oldpath, newdirfd, newpath);
}

// A failed rename is not one of the kinds reported at the temporary, so the message names the
// config path. The backup written just before holds the unchanged old text.
TEST(WriteFaults, AFailedRenameLeavesTheFileAndTheBackup) {
  EditFixture file;
  const std::string before = file.text();
  base::FileOps ops = base::real_file_ops();
  ops.renameat = rename_fails_onto_config;
  auto result = add_pose_key(file.path(), "far", "c3", kFirst, &ops);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(),
            "Failed to write config " + file.path().string() + ": Input/output error (os error 5)");
  EXPECT_EQ(file.text(), before);
  EXPECT_EQ(testing::read_text(file.path().native() + ".bak"), before);
  EXPECT_EQ(file.entries(), (std::vector<std::string>{"config.kelmor.toml", "config.kelmor.toml.bak"}));
}

// Eight threads add four poses each, 32 in all, to one file at once. Every key must survive, so no
// read-modify-write may overwrite another's result.
TEST(WriteFaults, EightThreadsEditingAtOnceKeepEveryEdit) {
  EditFixture file;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 4; ++k) {
        // The first two counts record thread and round; for example, thread 3, round 2 writes {3,
        // 2, 0, 0, 0, 1200} as "t3-2" into "near".
        const JointCounts counts{static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(k), 0, 0, 0, 1200};
        auto added = add_pose_key(file.path(), t % 2 ? "near" : "far", fmt::format("t{}-{}", t, k), counts);
        if (!added) failures[t] = added.error().text();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread writes only its own slot, so the slots need no lock. An empty slot means none of
  // that thread's four edits failed.
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  auto config = read_station_config(file.path());
  ASSERT_TRUE(config.has_value()) << config.error().text();
  for (int t = 0; t < 8; ++t) {
    // Odd threads wrote to "near", read here as movements[0]; even threads wrote to "far",
    // movements[1].
    const MovementGroup& group = config->movements[t % 2 ? 0 : 1];
    for (int k = 0; k < 4; ++k) {
      const auto pose = group.poses.find(fmt::format("t{}-{}", t, k));
      ASSERT_NE(pose, group.poses.end()) << t << " " << k;
      EXPECT_EQ(pose->second[0], t);
      EXPECT_EQ(pose->second[1], k);
    }
  }
  EXPECT_EQ(file.entries(), (std::vector<std::string>{"config.kelmor.toml", "config.kelmor.toml.bak"}));
}

// What a killed editor that had our process id left: temporaries of the
// file and of its backup, named by that id and each value a counter could
// take. They stay as they were, and the edit goes through.
TEST(WriteFaults, TemporariesLeftByAKilledEditorOfTheSameIdBlockNoEdit) {
  // Leftover temporaries are pre-created for every name this process id could produce with a
  // counter from 0 to 255, for both the config and its backup: 512 files. The edit must pick a
  // name that clashes with none of them.
  EditFixture file;
  std::vector<std::string> left;
  for (const char* name : {"config.kelmor.toml", "config.kelmor.toml.bak"}) {
    for (int n = 0; n < 256; ++n) left.push_back(fmt::format("{}.tmp-{}-{}", name, ::getpid(), n));
  }
  for (const auto& name : left) testing::write_text(file.dir() / name, "left behind");
  auto added = add_pose_key(file.path(), "far", "c3", kFirst);
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_EQ(read_station_config(file.path())->movements[1].poses.at("c3"), kFirst);
  // The expected listing is the leftovers plus the two real files, sorted to match the order of
  // entries().
  left.insert(left.end(), {"config.kelmor.toml", "config.kelmor.toml.bak"});
  std::sort(left.begin(), left.end());
  EXPECT_EQ(file.entries(), left);
  // One leftover is spot-checked to confirm it was not overwritten or removed.
  EXPECT_EQ(testing::read_text(file.dir() / fmt::format("config.kelmor.toml.tmp-{}-0", ::getpid())), "left behind");
}

// A configuration in a folder its user may search and write into but not
// list (mode 0333, or 0300 of its owner): the edit and its backup go through.
TEST(WriteFaults, AFolderItsUserMayOnlyWriteIntoTakesTheEdit) {
  // Permission bits only restrict a non-root user, so the edit runs as the user folder_user
  // returns; with none, the test is skipped.
  const auto user = lq::testing::folder_user();
  if (!user) GTEST_SKIP() << "running as root without a user \"nobody\" to edit as";
  for (const mode_t mode : {0333, 0300}) {
    SCOPED_TRACE(fmt::format("{:o}", mode));
    EditFixture file;
    // Both the file and the folder are owned by that user, so mode 0300 grants it write and search
    // on the folder but no listing.
    ASSERT_EQ(::chown(file.path().c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(::chown(file.dir().path().c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(::chmod(file.dir().path().c_str(), mode), 0);
    const std::string answer = lq::testing::run_in_child_as(*user, [&]() -> std::string {
      auto added = add_pose_key(file.path(), "far", "c3", kFirst);
      return added ? "written" : added.error().text();
    });
    EXPECT_EQ(answer, "written");
    // Read and list rights are restored so the test process can read the result and list the
    // folder.
    ASSERT_EQ(::chmod(file.dir().path().c_str(), 0700), 0);
    const auto config = read_station_config(file.path());
    ASSERT_TRUE(config.has_value()) << config.error().text();
    const auto& poses = config->movements[1].poses;
    EXPECT_TRUE(poses.contains("c3") && poses.at("c3") == kFirst);
    EXPECT_EQ(file.entries(), (std::vector<std::string>{"config.kelmor.toml", "config.kelmor.toml.bak"}));
  }
}

TEST(WriteFaults, KillingAnEditorNeverLeavesAPartialFile) {
  EditFixture file;
  // This first edit makes "up" exist before any kill. Waiting for the child's first finished edit
  // below also ensures the backup holds "up".
  ASSERT_TRUE(write_movement_pose(file.path(), "near", "up", kFirst).has_value());
  // A fixed seed makes the kill delays repeat from run to run.
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  for (int round = 0; round < 30; ++round) {
    int progress[2];
    // The pipe is non-blocking, so a full pipe never stalls the child; the parent only needs the
    // first byte.
    ASSERT_EQ(::pipe2(progress, O_NONBLOCK), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child edits forever, alternating kSecond and kFirst, until it is killed.
      for (unsigned n = 0;; ++n) {
        (void)write_movement_pose(file.path(), "near", "up", n % 2 ? kFirst : kSecond);
        (void)!::write(progress[1], "+", 1);  // one edit done; a full pipe is fine
      }
    }
    ::close(progress[1]);
    // Kill it at a random moment after its first whole edit, so most kills
    // land inside a later one.
    pollfd ready{progress[0], POLLIN, 0};
    // Waits up to 20 s for the first byte, i.e. the first whole edit.
    ASSERT_EQ(::poll(&ready, 1, 20000), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    // Both names are checked because the config and its backup are each replaced through their own
    // temporary, and a kill can land during either.
    for (const char* name : {"config.kelmor.toml", "config.kelmor.toml.bak"}) {
      auto config = read_station_config(file.dir() / name);
      ASSERT_TRUE(config.has_value()) << "round " << round << ": " << config.error().text();
      const JointCounts up = config->movements[0].poses.at("up");
      EXPECT_TRUE(up == kFirst || up == kSecond) << "round " << round << " " << name;
    }
  }
}

}  // namespace
}  // namespace station
