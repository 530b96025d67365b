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
#include <utility>

#include <fmt/format.h>

#include "base/tests/odd_file_system.h"
#include "tests/support/child_process.h"
#include "tests/support/reported_name_limit.h"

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

// Two names of `plain` + 1 bytes of "e" and `characters` times "é" (two
// bytes), the "é"s from an odd and from an even offset: where a name is cut
// among them, the cut falls inside a character in one of the two whatever the
// length of the process id.
std::pair<std::string, std::string> accented_names(std::size_t plain, int characters) {
  std::string odd(plain + 1, 'e'), even(plain, 'e');
  for (int i = 0; i < characters; ++i) {
    odd += "\xc3\xa9";
    even += "\xc3\xa9";
  }
  even += 'x';
  return {odd, even};
}

// The temporary's marks are longer than the final name's room for them: the
// longest names a folder holds are still written, a longer one is refused as
// before, and a two-byte character where the name is cut stays whole.
TEST_F(AtomicFileTest, EveryFinalNameTheFolderCanHoldIsWritten) {
  const auto [accented_odd, accented_even] = accented_names(200, 27);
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
    const std::string temporary = unique_temporary_name(".", c.name, ".tmp", folder_name_limit(dir_));
    EXPECT_NE(temporary.find(".tmp-"), std::string::npos) << temporary;
    if (c.written) {
      EXPECT_LE(temporary.size(), std::size_t{NAME_MAX}) << temporary;
    }
    EXPECT_EQ(std::ranges::count(temporary, '\xc3'), std::ranges::count(temporary, '\xa9')) << "a character was split";
  }
  EXPECT_EQ(entries().size(), 6u) << "a temporary was left behind";
}

// The limit is the folder's own, not the system's: eCryptfs takes 143 bytes,
// older and foreign file systems fewer. Where the marks would pass it, the
// name is cut to fit, at a whole character; a name the folder cannot hold is
// kept whole, so creating its temporary fails as creating the file would.
TEST_F(AtomicFileTest, TemporaryNamesFitTheFoldersOwnLimit) {
  const auto [accented_odd, accented_even] = accented_names(100, 20);
  struct Case {
    const char* label;
    std::size_t limit;
    std::string lead, name;
    bool cut;
  };
  const std::vector<Case> cases{
      {"eCryptfs, room to spare", 143, ".", std::string(100, 'a'), false},
      {"eCryptfs, at its limit", 143, ".", std::string(143, 'b'), true},
      {"eCryptfs, past its limit", 143, ".", std::string(144, 'c'), false},
      {"eCryptfs, two-byte characters from an odd offset", 143, ".", accented_odd, true},
      {"eCryptfs, two-byte characters from an even offset", 143, ".", accented_even, true},
      {"eCryptfs, two-byte characters past its limit", 143, ".", accented_odd + accented_even, false},
      {"thirty bytes, no lead", 30, "", "stereo_calib.ini", true},
      {"thirty bytes", 30, ".", "report.json", true},
      {"the system's limit", NAME_MAX, ".", std::string(NAME_MAX, 'd'), true},
  };
  const std::string marks_tail = fmt::format(".tmp-{}-", ::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string temporary = unique_temporary_name(c.lead, c.name, ".tmp", c.limit);
    const std::size_t marks = marks_tail.size() + 12;
    ASSERT_GT(temporary.size(), c.lead.size() + marks);
    const std::string kept = temporary.substr(c.lead.size(), temporary.size() - c.lead.size() - marks);
    EXPECT_TRUE(temporary.starts_with(c.lead)) << temporary;
    EXPECT_EQ(temporary.substr(temporary.size() - marks, marks_tail.size()), marks_tail) << temporary;
    EXPECT_TRUE(c.name.starts_with(kept)) << temporary;
    if (!c.cut) {
      EXPECT_EQ(kept, c.name);
      continue;
    }
    EXPECT_LT(kept.size(), c.name.size());
    EXPECT_LE(temporary.size(), c.limit) << temporary;
    // Cut only as far as a whole character needs.
    EXPECT_GE(temporary.size() + 1, c.limit) << temporary;
    EXPECT_EQ(std::ranges::count(kept, '\xc3'), std::ranges::count(kept, '\xa9')) << "a character was split";
  }
}

// The limit is read from the folder itself; where it cannot be asked (a
// folder that does not exist), the system's limit stands in.
TEST_F(AtomicFileTest, TheNameLimitIsTheFoldersOwn) {
  const long asked = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(asked, 0);
  EXPECT_EQ(folder_name_limit(dir_), static_cast<std::size_t>(asked));
  EXPECT_EQ(folder_name_limit(dir_ / "missing"), std::size_t{NAME_MAX});
}

// What a folder reports is taken up to NAME_MAX and no further: FAT and
// exFAT report 1530 bytes (255 characters of up to six bytes) and hold 255,
// so a limit above NAME_MAX would leave the temporary of a long final name
// uncut, and its creation would fail. Every name up to the limit taken is
// written, with nothing left beside it.
TEST_F(AtomicFileTest, AReportedLimitIsTakenUpToNameMax) {
  struct Case {
    long reported;
    std::size_t taken;
  };
  const Case cases[] = {{143, 143}, {NAME_MAX, NAME_MAX}, {1530, NAME_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    const lq::testing::ReportedNameLimit reported(dir_.string(), c.reported);
    EXPECT_EQ(folder_name_limit(dir_), c.taken);
    for (const std::size_t length : {c.taken - 15, c.taken}) {
      const std::string name(length, 'n');
      auto written = write_file_atomically(dir_ / name, "body");
      ASSERT_TRUE(written.has_value()) << length << " bytes: " << written.error().message;
      EXPECT_EQ(read(dir_ / name), "body");
      EXPECT_EQ(entries(), std::vector<std::string>{name}) << "a temporary was left behind";
      fs::remove(dir_ / name);
    }
  }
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
