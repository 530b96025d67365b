// The runner against real processes: exit codes, time-outs that bound the
// call even when descendants hold the pipes, bounded output, and the state
// the child starts with.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/station/deploy/command_runner.h"

namespace station::deploy {
namespace {

CommandOutput sh(const std::string& script, double timeout = 10.0) {
  return run_with_timeout({"sh", "-c", script}, "sh", timeout);
}

TEST(CommandRunner, ExitStatusesAndTexts) {
  const auto both = sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(both.status, 3);
  EXPECT_EQ(both.stdout_text, "out");
  EXPECT_EQ(both.stderr_text, "err");

  EXPECT_EQ(sh("kill -TERM $$").status, -1);

  const auto empty = run_with_timeout({}, "nothing", 5);
  EXPECT_EQ(empty.status, 127);
  EXPECT_EQ(empty.stderr_text, "cannot run nothing: the command is empty");

  const auto missing = run_with_timeout({"lq-no-such-program-here", "--flag"}, "thing", 5);
  EXPECT_EQ(missing.status, 127);
  EXPECT_TRUE(missing.stdout_text.empty());
  EXPECT_TRUE(missing.stderr_text.starts_with("cannot run thing: ")) << missing.stderr_text;
  EXPECT_TRUE(missing.stderr_text.ends_with(" (is it not installed, or not on PATH?)")) << missing.stderr_text;
  EXPECT_EQ(missing.stderr_text.find("--flag"), std::string::npos);
}

TEST(CommandRunner, NulInArgumentStartsNothing) {
  const auto marker = testing::TempDir() + "lq_nul_marker";
  ::unlink(marker.c_str());
  const auto out = run_with_timeout({"sh", "-c", "touch " + marker, std::string("a\0b", 3)}, "label", 5);
  EXPECT_EQ(out.status, 127);
  EXPECT_EQ(out.stderr_text, "cannot run label: an argument contains a NUL byte");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(CommandRunner, TimeOutKeepsEarlyOutput) {
  const auto out = sh("echo early; sleep 30", 0.2);
  EXPECT_EQ(out.status, 124);
  EXPECT_EQ(out.stderr_text, "sh timed out (0.2s)");
  EXPECT_EQ(out.stdout_text, "early\n");
  for (double timeout : {0.0, -1.0}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_with_timeout({"sleep", "5"}, "sleep", timeout).status, 124);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

// A process of the group that is not a zombie (an orphaned zombie keeps its
// group until whoever adopted it reaps it).
bool group_alive(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    char state = '?';
    long ppid = 0;
    long group = 0;
    fields >> state >> ppid >> group;
    if (group == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

TEST(CommandRunner, TimeOutKillsTheWholeGroup) {
  // The child prints its pid (= its group) so the test can look for survivors.
  const auto out = sh("echo $$; sleep 60 & sleep 60", 0.3);
  EXPECT_EQ(out.status, 124);
  const pid_t pgid = std::stoi(out.stdout_text);
  EXPECT_FALSE(group_alive(pgid));
}

// The runner watches the child with poll. When poll itself fails (here the
// child lowers the runner's descriptor limit below what one poll watches),
// the call ends with the error, and the child is killed and reaped, not left
// running. The child waits until the runner holds its pidfd, the last
// descriptor it opens before the watch: sooner, on a loaded machine, that
// open is what fails. Own process: the limit stays out of the other cases.
TEST(CommandRunner, FailedWatchKillsAndReapsTheChild) {
  const std::string pid_file = testing::TempDir() + "lq_watched_child_" + std::to_string(::getpid());
  const auto watch = [&] {
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    const auto start = std::chrono::steady_clock::now();
    const auto out = run_with_timeout(
        {"sh", "-c",
         "echo $$ >'" + pid_file +
             "'; until ls -l /proc/$PPID/fd | grep -qF 'anon_inode:[pidfd]'; do sleep 0.01; done; "
             "prlimit --pid $PPID --nofile=1: && exec sleep 30"},
        "sh", 60);
    const auto took = std::chrono::steady_clock::now() - start;
    ::setrlimit(RLIMIT_NOFILE, &before);
    std::ifstream file(pid_file);
    pid_t child = 0;
    file >> child;
    const bool gone = child > 0 && ::kill(child, 0) != 0 && errno == ESRCH;
    if (child > 0 && !gone) ::kill(child, SIGKILL);
    std::fprintf(stderr, "status %d, %s, child %s, %s\n", out.status, out.stderr_text.c_str(),
                 gone ? "reaped" : "left behind", took < std::chrono::seconds(10) ? "at once" : "late");
    std::exit(0);
  };
  EXPECT_EXIT(watch(), testing::ExitedWithCode(0),
              "status 127, cannot run sh: Invalid argument \\(os error 22\\), child reaped, at once");
  ::unlink(pid_file.c_str());
}

TEST(CommandRunner, DaemonHoldingStdoutDoesNotHoldTheCall) {
  const auto start = std::chrono::steady_clock::now();
  const auto out = sh("setsid sleep 60 & echo $!", 10);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(out.status, 0);
  const pid_t daemon = std::stoi(out.stdout_text);
  EXPECT_EQ(::kill(daemon, 0), 0);
  ::kill(daemon, SIGKILL);
}

TEST(CommandRunner, LargeOutputIsBoundedAndDecoded) {
  const auto big = sh("head -c 67108864 /dev/zero & head -c 67108864 /dev/zero >&2; wait", 60);
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(big.stdout_text.size(), kMaxStreamBytes);
  EXPECT_EQ(big.stderr_text.size(), kMaxStreamBytes);

  const auto bad = sh("printf 'a\\377b'");
  EXPECT_EQ(bad.stdout_text, "a\xEF\xBF\xBD" "b");
}

std::string status_field(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name + ":")) {
      auto value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

TEST(CommandRunner, ChildStartsClean) {
  // Deliberately without O_CLOEXEC, and high enough not to be the
  // descriptor ls opens for the directory itself.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::fcntl(opened, F_DUPFD, 60);
  ::close(opened);
  ASSERT_GE(leaked, 60);
  auto* previous = ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  const auto fds = sh("ls /proc/self/fd");
  const auto stdin_text = sh("cat; echo end");
  const auto group = sh("echo $$ $(ps -o pgid= -p $$)");
  const auto status = run_with_timeout({"cat", "/proc/self/status"}, "cat", 5);

  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  ::signal(SIGPIPE, previous);
  ::close(leaked);

  std::istringstream listed(fds.stdout_text);
  for (std::string fd; listed >> fd;) EXPECT_NE(fd, std::to_string(leaked));
  EXPECT_EQ(stdin_text.stdout_text, "end\n");
  std::istringstream ids(group.stdout_text);
  std::string pid;
  std::string pgid;
  ids >> pid >> pgid;
  EXPECT_EQ(pid, pgid);
  EXPECT_EQ(std::stoull(status_field(status.stdout_text, "SigIgn"), nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(status_field(status.stdout_text, "SigBlk"), nullptr, 16), 0u);
}

TEST(CommandRunner, ConcurrentCallsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(16, 0);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 20; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        const auto out = run_with_timeout({"echo", word}, "echo", 10);
        if (out.status != 0 || out.stdout_text != word + "\n") ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : mismatches) EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace station::deploy
