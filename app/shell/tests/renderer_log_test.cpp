/*
 * Exercises append_webview_log, which writes each timestamped [webview] line to the console and,
 * when a path is given, also to a log file. It creates missing directories and moves the file to
 * .1 once it exceeds 1 MiB. A fixture pins the clock and captures the console in memory. Failure
 * cases show that an unwritable target adds one console error line per message and leaves the
 * directory unchanged. A forked child under a file size limit mimics a full disk to check that
 * partial writes are undone and that later records start on a fresh line.
 */
#include "app/shell/renderer_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "app/shell/tests/memory_console.h"
#include "app/shell/tests/test_files.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using testing_files::read_file;
using namespace std::chrono;
using namespace std::chrono_literals;

// 2025-03-04T05:06:07+00:00
const auto kWhole = system_clock::time_point(1'741'064'767s);

using testing_console::Console;

// Holds a temporary directory, a manual clock fixed 250 ms after kWhole and an in-memory console,
// so every line gets the same known prefix.
class RendererLogTest : public testing::Test {
 protected:
  // Stops the test if the temporary directory could not be created.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Appends through the fixture's clock and console.
  void append(const std::optional<fs::path>& path, std::string_view message) {
    append_webview_log(path, message, RendererLogSink{.clock = &clock_, .console = console_.file()});
  }
  // The exact line for a message at the fixture's clock, including the trailing newline.
  static std::string line(std::string_view message) {
    return "[webview] 2025-03-04T05:06:07.250+00:00 " + std::string(message) + "\n";
  }
  // Lists every entry under the directory, relative and sorted, to show that a failed append
  // created or removed nothing.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) result.push_back(fs::relative(e.path(), dir_));
    std::sort(result.begin(), result.end());
    return result;
  }

  testing_files::TempDir temp_;
  // Member order matters: temp_ is declared first, so it is built before its path is read here.
  fs::path dir_ = temp_.path();
  base::ManualClock clock_{kWhole + 250ms};
  Console console_;
};

// The fraction uses only as many three-digit groups as needed: milliseconds, then microseconds,
// then nanoseconds. Times before the epoch round down, so -1 ms is .999 of the previous second.
TEST(Rfc3339Test, FractionOnlyAsLongAsNeeded) {
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {kWhole, "2025-03-04T05:06:07+00:00"},
      {kWhole + 250ms, "2025-03-04T05:06:07.250+00:00"},
      {kWhole + 1ms, "2025-03-04T05:06:07.001+00:00"},
      {kWhole + 250001us, "2025-03-04T05:06:07.250001+00:00"},
      {kWhole + 1us, "2025-03-04T05:06:07.000001+00:00"},
      {kWhole + 250000001ns, "2025-03-04T05:06:07.250000001+00:00"},
      {kWhole + 1ns, "2025-03-04T05:06:07.000000001+00:00"},
      {kWhole + 999999999ns, "2025-03-04T05:06:07.999999999+00:00"},
      {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
      {system_clock::time_point(-1ms), "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(rfc3339_utc(time), text);
}

TEST_F(RendererLogTest, AppendsLinesAndCreatesMissingDirectories) {
  const fs::path log = dir_ / "logs" / "app" / "webview.log";
  append(log, "START pid=42; WebKitGTK=2.50.1; cpu_canvas=true");
  append(log, "window=main; canvas_gpu=Some(false); webgl=true; compositing=OnDemand");
  const std::string expected = line("START pid=42; WebKitGTK=2.50.1; cpu_canvas=true") +
                               line("window=main; canvas_gpu=Some(false); webgl=true; compositing=OnDemand");
  EXPECT_EQ(read_file(log), expected);
  EXPECT_EQ(console_.text(), expected);  // every line also reaches the console
}

TEST_F(RendererLogTest, WithoutAPathLinesGoToTheConsoleOnly) {
  append(std::nullopt, "hello");
  EXPECT_EQ(console_.text(), line("hello"));
  EXPECT_TRUE(names().empty());
}

// 1'048'575 bytes plus the newline make exactly 1'048'576, which is not rotated; 1'048'577 is.
TEST_F(RendererLogTest, RotatesOnlyAboveOneMebibyte) {
  const fs::path log = dir_ / "webview.log";
  const fs::path old = dir_ / "webview.log.1";

  // Exactly 1 MiB stays and is appended to.
  std::ofstream(log, std::ios::binary) << std::string(1'048'575, 'a') << '\n';
  append(log, "at the limit");
  EXPECT_EQ(fs::file_size(log), 1'048'576 + line("at the limit").size());
  EXPECT_FALSE(fs::exists(old));

  // One byte more moves the file aside first, replacing the previous generation.
  std::ofstream(log, std::ios::binary | std::ios::trunc) << std::string(1'048'577, 'b');
  // The stale .1 content must be replaced by the rotated file.
  std::ofstream(old) << "previous generation";
  append(log, "after rotation");
  EXPECT_EQ(read_file(log), line("after rotation"));
  EXPECT_EQ(fs::file_size(old), 1'048'577u);
  EXPECT_EQ(read_file(old).find_first_not_of('b'), std::string::npos);
}

// Each failing case repeats the console error after every message, so a lasting failure never
// silences later lines.
TEST_F(RendererLogTest, AnUnwritableLocationCostsOneConsoleLinePerMessage) {
  std::ofstream(dir_ / "plain_file") << "x";
  fs::create_directory(dir_ / "webview.log");
  // A file one byte past the limit; it is later renamed to busy.log, so appending to it needs a
  // rotation.
  std::ofstream(dir_ / "big" , std::ios::binary) << std::string(1'048'577, 'c');
  fs::create_directories(dir_ / "busy.log.1" / "full");  // a non-empty directory cannot be replaced

  struct Case {
    std::string name;
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"parent is a file", dir_ / "plain_file" / "sub" / "webview.log", "Not a directory (os error 20)"},
      {"directory at the file's name", dir_ / "webview.log", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = names();
    Console console;
    for (const std::string message : {"one", "two", "three"}) {
      append_webview_log(c.path, message, RendererLogSink{.clock = &clock_, .console = console.file()});
    }
    const std::string error = "[webview] cannot persist renderer diagnostics: " + c.error + "\n";
    EXPECT_EQ(console.text(), line("one") + error + line("two") + error + line("three") + error);
    // The listing is unchanged, so the failed appends left no directories or files behind.
    EXPECT_EQ(names(), before);
  }

  // A rotation that cannot rename keeps the old file whole and loses only the line.
  fs::rename(dir_ / "big", dir_ / "busy.log");
  Console console;
  append_webview_log(dir_ / "busy.log", "lost", RendererLogSink{.clock = &clock_, .console = console.file()});
  EXPECT_EQ(console.text(), line("lost") + "[webview] cannot persist renderer diagnostics: Is a directory (os error 21)\n");
  // The oversized file keeps its full size because the rename onto the directory at busy.log.1
  // failed.
  EXPECT_EQ(fs::file_size(dir_ / "busy.log"), 1'048'577u);
}

// Appends one line in a child process whose file size limit is `limit`
// bytes, as on a full disk; returns what the child wrote to its console.
std::string append_under_size_limit(const fs::path& log, std::string_view message, rlim_t limit) {
  // The pipe carries the child's console back to the parent, since anything kept in the child's
  // memory is lost when it exits.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    // Past the limit the write fails with EFBIG instead of killing the process.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit size_limit{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &size_limit);
    // The child's console writes into the pipe's write end.
    std::FILE* console = ::fdopen(pipe_fds[1], "w");
    base::ManualClock clock(kWhole + 250ms);
    append_webview_log(log, message, RendererLogSink{.clock = &clock, .console = console});
    // Closing flushes the console before _exit, which skips stdio flushing.
    std::fclose(console);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string captured;
  char buffer[512];
  // Reads until EOF, which arrives only once every write end is closed; the parent closed its own
  // copy first so that EOF can come.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) captured.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  // A child that was killed by a signal or could not be reaped is noted in the returned text, so
  // the caller's comparison fails visibly.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) captured += "child did not exit";
  return captured;
}

// A limit equal to the current ten bytes leaves no room, so the whole line fails with EFBIG and
// the file stays as it was.
TEST_F(RendererLogTest, AFullFileSizeLimitLosesTheLineAndReportsIt) {
  const fs::path log = dir_ / "webview.log";
  std::ofstream(log) << "0123456789";
  EXPECT_EQ(append_under_size_limit(log, "too big", 10),
            line("too big") + "[webview] cannot persist renderer diagnostics: File too large (os error 27)\n");
  EXPECT_EQ(read_file(log), "0123456789");
}

// A record never continues a cut line: a write that stopped half way is
// taken back, and a file left without its last line feed gets one first.
TEST_F(RendererLogTest, EveryRecordStartsOnAFreshLine) {
  // A limit of 0 skips the failing append, leaving a file that starts with a cut line from an
  // earlier process.
  const struct {
    const char* name;
    std::string before;
    rlim_t limit;
    std::string after_failure;
  } cases[] = {
      {"short write", "0123456789\n", 20, "0123456789\n"},
      {"short write after a cut line", "0123456789", 20, "0123456789"},
      {"cut line left by an earlier run", "[webview] 2025-0", 0, "[webview] 2025-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir_ / "webview.log";
    std::ofstream(log, std::ios::binary | std::ios::trunc) << c.before;
    // A 20-byte limit lets part of the line land before EFBIG; the expected content afterwards
    // equals the starting content, so that part is removed again.
    if (c.limit > 0) {
      EXPECT_TRUE(append_under_size_limit(log, "disk full", c.limit).ends_with("File too large (os error 27)\n"));
    }
    EXPECT_EQ(read_file(log), c.after_failure);
    append(log, "WEBVIEW_PROCESS_TERMINATED reason=crashed");
    // The next successful append adds the missing line feed only when the file does not already
    // end with one.
    const std::string cut = c.after_failure.ends_with('\n') ? c.after_failure : c.after_failure + "\n";
    EXPECT_EQ(read_file(log), cut + line("WEBVIEW_PROCESS_TERMINATED reason=crashed"));
  }
}

// Each name in kRenderingVariables is saved and unset, then set to an empty string one at a time;
// any single one set, even empty, counts as explicit configuration. Saved values are restored
// afterwards, and names that were unset stay unset.
TEST(RenderingConfigTest, AnySetVariableCountsEvenWhenEmpty) {
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : kRenderingVariables) {
    const char* value = std::getenv(name);
    saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    ::unsetenv(name);
  }
  EXPECT_FALSE(has_explicit_rendering_config());
  for (const char* name : kRenderingVariables) {
    SCOPED_TRACE(name);
    ::setenv(name, "", 1);
    EXPECT_TRUE(has_explicit_rendering_config());
    ::unsetenv(name);
  }
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }

  // Among these cases, only 2 and 50 with the flag false give true; changing either number or
  // setting the flag gives false.
  EXPECT_TRUE(cpu_canvas_compatibility(2, 50, false));
  EXPECT_FALSE(cpu_canvas_compatibility(2, 50, true));
  EXPECT_FALSE(cpu_canvas_compatibility(2, 48, false));
  EXPECT_FALSE(cpu_canvas_compatibility(3, 50, false));
}

}  // namespace
}  // namespace shell
