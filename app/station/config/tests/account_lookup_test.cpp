// The private-group rule through the system's own account lookup: a user
// that only a name service module knows (a directory service, systemd-homed)
// counts like one of the local files. Here systemd's drop-in user records,
// which its module serves, stand in for the directory; each case runs in a
// child with its own mount namespace and a fresh /run, as that user, so the
// machine's accounts are never touched.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "app/station/config/config_location.h"
#include "app/station/config/tests/config_text.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Ids the local files must not name.
constexpr uid_t kOwner = 59123;
// This id must also be unknown to the local account files; the test skips when either id resolves.
constexpr uid_t kOther = 59124;

// Each case describes one set of directory records and the search result expected for it.
struct DirectoryCase {
  const char* name;
  // This JSON array is spliced as it stands into the owner's private group record.
  const char* listed_members;  // the group record's "members", as JSON
  // When true, the other user's primary gid is kOwner, which makes the owner's group shared
  // without listing any member.
  bool other_has_it_as_primary;
  // When not empty, this text must follow the "writable by group or others" sentence of the
  // refusal.
  std::string refusal;  // empty: found
};

// This reads errno at call time, so it must run right after the failing call. The "skip" prefix
// makes the parent skip the test rather than fail it.
std::string failed(const char* what) { return fmt::format("skip {}: {}", what, std::strerror(errno)); }

// The record is written as name.kind, and a symlink id.kind points to it by a relative name, so
// the record can be found by name or by id. The return value reports only whether the symlink was
// made.
bool write_record(const fs::path& dir, const std::string& name, unsigned id, const std::string& kind,
                  const std::string& json) {
  write_text(dir / (name + "." + kind), json);
  return ::symlink((name + "." + kind).c_str(), (dir / fmt::format("{}.{}", id, kind)).c_str()) == 0;
}

// In the child: publishes the accounts, becomes the owner and searches from
// tree/work. "found {path}", "refused {message}" or "skip {why}".
std::string search_as_directory_user(const fs::path& tree, const DirectoryCase& c) {
  // A private mount namespace keeps the tmpfs over /run out of the rest of the machine.
  if (::unshare(CLONE_NEWNS) != 0) return failed("cannot make a mount namespace");
  // Making every mount private stops the new /run from propagating back to the parent namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("cannot make mounts private");
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return failed("cannot mount a fresh /run");
  const fs::path records = "/run/userdb";
  fs::create_directories(records);
  const bool written =
      write_record(records, "lqdir", kOwner, "user",
                   fmt::format(R"({{"userName":"lqdir","uid":{0},"gid":{0}}})", kOwner)) &&
      write_record(records, "lqdir", kOwner, "group",
                   fmt::format(R"({{"groupName":"lqdir","gid":{},"members":{}}})", kOwner, c.listed_members)) &&
      write_record(records, "lqdirother", kOther, "user",
                   fmt::format(R"({{"userName":"lqdirother","uid":{},"gid":{}}})", kOther,
                               c.other_has_it_as_primary ? kOwner : kOther)) &&
      write_record(records, "lqdirother", kOther, "group",
                   fmt::format(R"({{"groupName":"lqdirother","gid":{}}})", kOther));
  if (!written) return failed("cannot write the user records");
  // The records are published, so if the lookup still fails, no name service module reads them and
  // the case cannot be tested.
  if (::getpwuid(kOwner) == nullptr) return "skip no name service module serves systemd's drop-in user records";

  // The scripts directory is made group-writable (0775) so the verdict depends only on whether its
  // group counts as the owner's private group.
  for (const auto& [path, mode] : {std::pair{tree, 0755}, std::pair{tree / "work", 0755},
                                   std::pair{tree / "scripts", 0775},
                                   std::pair{tree / "scripts" / "config.kelmor.toml", 0664}}) {
    if (::chown(path.c_str(), kOwner, kOwner) != 0 || ::chmod(path.c_str(), mode) != 0) return failed("cannot chown");
  }
  // Groups and gid are dropped before the uid, because once the process is no longer root it can
  // change neither.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kOwner, kOwner, kOwner) != 0 ||
      ::setresuid(kOwner, kOwner, kOwner) != 0) {
    return failed("cannot become the directory user");
  }
  if (::chdir((tree / "work").c_str()) != 0) return failed("cannot enter the tree");
  ::unsetenv("VORLIX_STATION_CONFIG");
  auto found = station_config_path();
  return found ? "found " + found->string() : "refused " + found.error().message;
}

std::string run_in_child(const fs::path& tree, const DirectoryCase& c) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return failed("no pipe");
  const pid_t child = ::fork();
  if (child < 0) return failed("no child");
  // The child runs the case and sends back its answer with a single write. Exit status 1 marks a
  // short write.
  if (child == 0) {
    ::close(pipe_ends[0]);
    const std::string answer = search_as_directory_user(tree, c);
    const ssize_t sent = ::write(pipe_ends[1], answer.data(), answer.size());
    ::_exit(sent == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string answer;
  char chunk[4096];
  // The loop reads until end of file, retries on EINTR and stops on any other error, keeping what
  // has arrived so far.
  for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // An abnormal end is appended to the answer, so a crash or a short write shows up in the
  // comparison.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer += fmt::format(" (the child ended with status {})", status);
  return answer;
}

TEST(DirectoryAccounts, APrivateGroupKnownOnlyToTheNameServiceCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and another user's id";
  // If the local files already knew these ids, they would answer the lookup instead of the drop-in
  // records.
  if (::getpwuid(kOwner) != nullptr || ::getpwuid(kOther) != nullptr || ::getgrgid(kOwner) != nullptr) {
    GTEST_SKIP() << "this machine already has accounts " << kOwner << " or " << kOther;
  }
  // The first two cases have no other member, so the group is private and the file is found. The
  // last two share the group through a listing or a primary gid, and the search is refused.
  const DirectoryCase cases[] = {
      {"private group, no member listed", "[]", false, ""},
      {"private group listing its owner", R"(["lqdir"])", false, ""},
      {"another member listed", R"(["lqdirother"])", false, "(mode 775)"},
      {"another user's primary group", "[]", true, "(mode 775)"},
  };
  for (const DirectoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    write_text(tree / "scripts" / "config.kelmor.toml", "[robot]\n");
    fs::create_directories(tree / "work");
    const std::string answer = run_in_child(tree.path(), c);
    // A single skipped case skips the whole test, since every case depends on the same mount and
    // lookup support.
    if (answer.starts_with("skip ")) GTEST_SKIP() << answer;
    if (c.refusal.empty()) {
      EXPECT_EQ(answer, "found " + (tree / "scripts" / "config.kelmor.toml").string());
    } else {
      EXPECT_TRUE(answer.starts_with("refused ")) << answer;
      EXPECT_NE(answer.find(fmt::format("the directory {} is writable by group or others {}",
                                        (tree / "scripts").string(), c.refusal)),
                std::string::npos)
          << answer;
    }
  }
}

}  // namespace
}  // namespace station
