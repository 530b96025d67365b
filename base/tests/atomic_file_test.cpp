#include "base/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/tests/odd_file_system.h"
#include "tests/support/child_process.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lq-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, WritesTheWholeFileAndLeavesNoTemporary) {
  ASSERT_TRUE(write_file_atomically(dir_ / "report.json", "{\n  \"a\": 1\n}\n").has_value());
  EXPECT_EQ(read(dir_ / "report.json"), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"report.json"});
}

TEST_F(AtomicFileTest, AnExistingFinalNameIsRefusedAndKept) {
  std::ofstream(dir_ / "keep.txt") << "precious";
  auto result = write_file_atomically(dir_ / "keep.txt", "new");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AtomicWriteError::Kind::final_exists);
  EXPECT_EQ(read(dir_ / "keep.txt"), "precious");
  EXPECT_EQ(entries(), std::vector<std::string>{"keep.txt"});

  // A dangling symlink is a name too.
  fs::create_symlink(dir_ / "nowhere", dir_ / "link");
  EXPECT_EQ(write_file_atomically(dir_ / "link", "x").error().kind, AtomicWriteError::Kind::final_exists);
}

TEST_F(AtomicFileTest, ReplaceModeSwapsTheFileInPlace) {
  std::ofstream(dir_ / "config.toml") << "old";
  ASSERT_TRUE(write_file_atomically(dir_ / "config.toml", "new",
                                    AtomicWriteOptions{.existing_final = ExistingFinal::replace})
                  .has_value());
  EXPECT_EQ(read(dir_ / "config.toml"), "new");
  EXPECT_EQ(entries(), std::vector<std::string>{"config.toml"});
}

TEST_F(AtomicFileTest, ATemporaryNameTakenByAnotherFileIsNeverFollowedOrRemoved) {
  std::ofstream(dir_ / "bundle.json.part") << "someone else's";
  fs::create_symlink(dir_ / "victim", dir_ / "link.part");
  auto taken = write_file_atomically(dir_ / "bundle.json", "x", AtomicWriteOptions{.temporary_name = "bundle.json.part"});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind, AtomicWriteError::Kind::temporary_exists);
  auto link = write_file_atomically(dir_ / "other.json", "x", AtomicWriteOptions{.temporary_name = "link.part"});
  ASSERT_FALSE(link.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "victim"));
  EXPECT_EQ(read(dir_ / "bundle.json.part"), "someone else's");
  EXPECT_EQ(entries(), (std::vector<std::string>{"bundle.json.part", "link.part"}));
}

TEST_F(AtomicFileTest, MissingDirectoryOrBadNameIsAnError) {
  EXPECT_EQ(write_file_atomically(dir_ / "missing" / "a.json", "x").error().kind,
            AtomicWriteError::Kind::invalid_path);
  std::ofstream(dir_ / "plainfile") << "";
  EXPECT_EQ(write_file_atomically(dir_ / "plainfile" / "a.json", "x").error().kind,
            AtomicWriteError::Kind::invalid_path);
  EXPECT_EQ(write_file_atomically(dir_ / "..", "x").error().kind, AtomicWriteError::Kind::invalid_path);
}

TEST_F(AtomicFileTest, AFileTooLargeForTheLimitLeavesNothingBehind) {
  // A real write failure: the child may write at most 1 KiB per file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto result = write_file_atomically(dir_ / "big.bin", std::string(64 * 1024, 'x'));
    const bool right_error = !result && result.error().kind == AtomicWriteError::Kind::write_failed &&
                             result.error().os_code == EFBIG;
    ::_exit(right_error ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(entries().empty());
}

// Fault injection through the seam: each failing call leaves no temporary of
// ours and never touches another file.
int fail_fsync(int) {
  errno = EIO;
  return -1;
}
int fail_rename(int, const char*, int, const char*) {
  errno = EXDEV;
  return -1;
}
ssize_t fail_write(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}
fs::path g_intruder_dir;
int rename_after_intruder(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  // Another program creates the final name between our check and the rename.
  std::ofstream(g_intruder_dir / newpath) << "intruder";
  return real_file_ops().rename_noreplace(olddirfd, oldpath, newdirfd, newpath);
}
int rename_unsupported(int, const char*, int, const char*) {
  errno = EINVAL;
  return -1;
}

TEST_F(AtomicFileTest, InjectedFailuresLeaveNoPartialAndTouchNothingElse) {
  g_intruder_dir = dir_;
  std::ofstream(dir_ / "neighbour.txt") << "untouched";
  struct Case {
    const char* name;
    FileOps ops;
    AtomicWriteError::Kind kind;
    const char* final_content;  // nullptr: no final file
  };
  FileOps base_ops = real_file_ops();
  auto with = [&](auto mutate) {
    FileOps ops = base_ops;
    mutate(ops);
    return ops;
  };
  const Case cases[] = {
      {"write", with([](FileOps& o) { o.write = fail_write; }), AtomicWriteError::Kind::write_failed, nullptr},
      {"fsync", with([](FileOps& o) { o.fsync = fail_fsync; }), AtomicWriteError::Kind::sync_failed, nullptr},
      {"rename", with([](FileOps& o) { o.rename_noreplace = fail_rename; }), AtomicWriteError::Kind::rename_failed,
       nullptr},
      {"intruder", with([](FileOps& o) { o.rename_noreplace = rename_after_intruder; }),
       AtomicWriteError::Kind::final_exists, "intruder"},
      {"intruder-link-fallback",
       with([](FileOps& o) { o.rename_noreplace = rename_unsupported; }), AtomicWriteError::Kind::final_exists,
       "intruder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / (std::string(c.name) + ".json");
    if (std::string(c.name) == "intruder-link-fallback") std::ofstream(target) << "intruder";
    AtomicWriteOptions options{.ops = &c.ops};
    std::expected<void, AtomicWriteError> result;
    if (std::string(c.name) == "intruder-link-fallback") {
      // The final name appears after the early check: create first, then let it appear.
      fs::remove(target);
      auto file = AtomicFile::create(target, options);
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE(file->write("payload").has_value());
      std::ofstream(target) << "intruder";
      result = file->commit();
    } else {
      result = write_file_atomically(target, "payload", options);
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    if (c.final_content) {
      EXPECT_EQ(read(target), c.final_content);
      fs::remove(target);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"neighbour.txt"});
  }
  EXPECT_EQ(read(dir_ / "neighbour.txt"), "untouched");
}

TEST_F(AtomicFileTest, LinkFallbackWorksWhereRenameNoReplaceIsMissing) {
  FileOps ops = real_file_ops();
  ops.rename_noreplace = rename_unsupported;
  ASSERT_TRUE(write_file_atomically(dir_ / "fallback.json", "ok", AtomicWriteOptions{.ops = &ops}).has_value());
  EXPECT_EQ(read(dir_ / "fallback.json"), "ok");
  EXPECT_EQ(entries(), std::vector<std::string>{"fallback.json"});
}

TEST_F(AtomicFileTest, DroppingAnUncommittedFileRemovesItsTemporary) {
  {
    auto file = AtomicFile::create(dir_ / "abandoned.json", AtomicWriteOptions{.mode = 0600});
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("half").has_value());
    struct stat st;
    ASSERT_EQ(::stat(file->temporary_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST_F(AtomicFileTest, RenameWithoutReplacingKeepsBothFilesWhenTheNameIsTaken) {
  std::ofstream(dir_ / "take.mcap.part") << "recording";
  std::ofstream(dir_ / "taken.mcap") << "someone else's";
  auto refused = rename_without_replacing(dir_ / "take.mcap.part", dir_ / "taken.mcap");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AtomicWriteError::Kind::final_exists);
  EXPECT_EQ(read(dir_ / "taken.mcap"), "someone else's");
  EXPECT_EQ(read(dir_ / "take.mcap.part"), "recording");

  FileOps ops = real_file_ops();
  ops.rename_noreplace = rename_unsupported;  // the link fallback refuses it too
  EXPECT_EQ(rename_without_replacing(dir_ / "take.mcap.part", dir_ / "taken.mcap", &ops).error().kind,
            AtomicWriteError::Kind::final_exists);

  ASSERT_TRUE(rename_without_replacing(dir_ / "take.mcap.part", dir_ / "take.mcap", &ops).has_value());
  EXPECT_EQ(read(dir_ / "take.mcap"), "recording");
  EXPECT_EQ(entries(), (std::vector<std::string>{"take.mcap", "taken.mcap"}));

  fs::create_directory(dir_ / "sub");
  EXPECT_EQ(rename_without_replacing(dir_ / "take.mcap", dir_ / "sub" / "take.mcap").error().kind,
            AtomicWriteError::Kind::invalid_path);
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// A file system with neither RENAME_NOREPLACE nor hard links (VirtualBox's
// shared folders): the name is checked, then renamed plainly.
TEST_F(AtomicFileTest, WithoutRenameNoReplaceOrHardLinksTheFileStillTakesItsNameAndNoOther) {
  const FileOps ops = test_support::without_rename_noreplace_or_hard_links();
  auto written = write_file_atomically(dir_ / "report.json", "ok", AtomicWriteOptions{.ops = &ops});
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(read(dir_ / "report.json"), "ok");

  std::ofstream(dir_ / "take.mcap.part") << "recording";
  auto renamed = rename_without_replacing(dir_ / "take.mcap.part", dir_ / "take.mcap", &ops);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message;
  EXPECT_EQ(read(dir_ / "take.mcap"), "recording");

  std::ofstream(dir_ / "again.mcap.part") << "second";
  EXPECT_EQ(rename_without_replacing(dir_ / "again.mcap.part", dir_ / "take.mcap", &ops).error().kind,
            AtomicWriteError::Kind::final_exists);
  auto file = AtomicFile::create(dir_ / "late.json", AtomicWriteOptions{.ops = &ops});
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write("mine").has_value());
  std::ofstream(dir_ / "late.json") << "appeared meanwhile";
  EXPECT_EQ(file->commit().error().kind, AtomicWriteError::Kind::final_exists);
  EXPECT_EQ(read(dir_ / "late.json"), "appeared meanwhile");
  EXPECT_EQ(read(dir_ / "take.mcap"), "recording");
  EXPECT_EQ(entries(), (std::vector<std::string>{"again.mcap.part", "late.json", "report.json", "take.mcap"}));
}

// What a killed process that had our id left behind: temporaries named by
// that id and each value a counter could take.
TEST_F(AtomicFileTest, TemporariesLeftByAnEarlierProcessOfTheSameIdBlockNothing) {
  for (int n = 0; n < 1024; ++n) std::ofstream(dir_ / fmt::format(".report.json.tmp-{}-{}", ::getpid(), n)) << "old";
  auto written = write_file_atomically(dir_ / "report.json", "new");
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(read(dir_ / "report.json"), "new");
  EXPECT_EQ(entries().size(), 1025u);
  EXPECT_EQ(read(dir_ / fmt::format(".report.json.tmp-{}-0", ::getpid())), "old");
}

// The temporary's marks are longer than the final name's room for them: the
// longest names a folder holds are still written, a longer one is refused as
// before, and a two-byte character where the name is cut stays whole.
TEST_F(AtomicFileTest, EveryFinalNameTheFolderCanHoldIsWritten) {
  // "é" (two bytes) from an odd and from an even offset: the cut falls
  // inside one of them whatever the length of the process id.
  std::string accented_odd(201, 'e'), accented_even(200, 'e');
  for (int i = 0; i < 27; ++i) {
    accented_odd += "\xc3\xa9";
    accented_even += "\xc3\xa9";
  }
  accented_even += 'x';
  struct Case {
    std::string name;
    bool written;
  };
  const std::vector<Case> cases{{"a", true},
                                {std::string(230, 'b'), true},
                                {std::string(244, 'c'), true},
                                {std::string(255, 'd'), true},
                                {accented_odd, true},
                                {accented_even, true},
                                {std::string(256, 'f'), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    auto written = write_file_atomically(dir_ / c.name, "body");
    EXPECT_EQ(written.has_value(), c.written) << (written ? std::string() : written.error().message);
    if (c.written) {
      EXPECT_EQ(read(dir_ / c.name), "body");
    }
    const std::string temporary = unique_temporary_name(".", c.name, ".tmp");
    EXPECT_NE(temporary.find(".tmp-"), std::string::npos) << temporary;
    if (c.written) {
      EXPECT_LE(temporary.size(), std::size_t{NAME_MAX}) << temporary;
    }
    EXPECT_EQ(std::ranges::count(temporary, '\xc3'), std::ranges::count(temporary, '\xa9')) << "a character was split";
  }
  EXPECT_EQ(entries().size(), 6u) << "a temporary was left behind";
}

// A folder its user may search and write into but not list: mode 0333, or
// 0300 of its owner.
TEST_F(AtomicFileTest, AFolderItsUserMayOnlyWriteIntoTakesTheFile) {
  const auto user = lq::testing::folder_user();
  if (!user) GTEST_SKIP() << "running as root without a user \"nobody\" to write as";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  for (const mode_t mode : {0333, 0300}) {
    SCOPED_TRACE(fmt::format("{:o}", mode));
    const fs::path folder = dir_ / fmt::format("{:o}", mode);
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    const std::string answer = lq::testing::run_in_child_as(*user, [&]() -> std::string {
      auto written = write_file_atomically(folder / "report.json", "{}");
      return written ? "written" : written.error().message;
    });
    EXPECT_EQ(answer, "written");
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"report.json"});
    EXPECT_EQ(read(folder / "report.json"), "{}");
  }
}

}  // namespace
}  // namespace base
