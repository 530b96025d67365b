/*
 * Checks the artifact-name generator and the default downloads folder lookup. Names are matched by
 * a regular expression whose groups give the kind, the process id and the counter, and whose digit
 * runs give the stamp. The counter tests run in a fresh child process. The downloads tests use a
 * temporary root holding a home and a config folder, and each lookup runs in a child whose HOME
 * and XDG_CONFIG_HOME point there. Each child's answer comes back as the string "ok:{path}" or
 * "error:{text}".
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/capture/artifact_name.h"
#include "app/capture/downloads_dir.h"
#include "tests/support/child_process.h"

namespace capture {
namespace {

namespace fs = std::filesystem;
using lq::testing::run_in_child;

TEST(CaptureArtifactName, OneCounterForEveryKindStartingAtZero) {
  // A fresh child has made no names yet, so its counter starts at zero. Three calls with two kinds
  // then expect 0, 1 and 2, which shows that every kind shares one counter.
  const std::string names = run_in_child([] {
    std::string out;
    for (const char* kind : {"snapshot", "recording", "snapshot"}) out += capture_artifact_name(kind) + "\n";
    return out;
  });
  // Group 1 is the kind, 2 the process id and 3 the counter. The stamp is eight digits, six digits
  // and three digits of milliseconds.
  const std::regex line(R"(lumiquart-r7x2-(snapshot|recording)-\d{8}-\d{6}-\d{3}-(\d+)-(\d+))");
  std::vector<std::string> kinds, counters;
  std::string pid;
  for (auto it = std::sregex_iterator(names.begin(), names.end(), line); it != std::sregex_iterator(); ++it) {
    kinds.push_back((*it)[1]);
    counters.push_back((*it)[3]);
    // The first match sets the expected id, and every later match must carry the same one.
    if (pid.empty()) pid = (*it)[2];
    EXPECT_EQ((*it)[2], pid);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"snapshot", "recording", "snapshot"})) << names;
  EXPECT_EQ(counters, (std::vector<std::string>{"0", "1", "2"})) << names;
  // The id in the name belongs to the process that made it, which is the child and not this test
  // process.
  EXPECT_NE(pid, std::to_string(::getpid()));  // the child's own id
}

TEST(CaptureArtifactName, TheStampIsLocalTimeWithMilliseconds) {
  // With TZ set to UTC and tzset called inside the child, local time equals UTC there. gmtime_r of
  // a time read just before the call then gives the expected stamp, and this process's zone is
  // left alone.
  const std::string name = run_in_child([] {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::time_t before = std::time(nullptr);
    std::string made = capture_artifact_name("snapshot");
    std::tm utc{};
    ::gmtime_r(&before, &utc);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y%m%d-%H%M", &utc);
    return std::string(expected) + "|" + made;
  });
  const auto bar = name.find('|');
  ASSERT_NE(bar, std::string::npos) << name;
  // The minute may roll over between the two readings only in a rare race;
  // the prefix up to the minute is what we can pin.
  EXPECT_EQ(name.substr(bar + 1, 24), "lumiquart-r7x2-snapshot-");
  // The 24-character kind prefix ends at bar + 24, so the stamp starts at bar + 25. Thirteen
  // characters cover the date, a hyphen, the hour and the minute, which is the expected string's
  // whole length.
  EXPECT_EQ(name.substr(bar + 25, 13), name.substr(0, 13)) << name;
}

TEST(CaptureArtifactName, ConcurrentCallersGetDistinctNames) {
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    // Every thread writes only its own vector. The jthreads join when this block ends, so the
    // vectors are complete and unshared when they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&made, t] {
        for (int i = 0; i < kEach; ++i) made[t].push_back(capture_artifact_name(t % 2 ? "snapshot" : "recording"));
      });
  }
  std::set<std::string> counters;
  for (const auto& list : made)
    for (const auto& name : list) counters.insert(name.substr(name.rfind('-') + 1));
  EXPECT_EQ(counters.size(), std::size_t{kThreads * kEach});
}

class DefaultDownloadsDir : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lq-downloads-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then names the new unique folder.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "config");
  }
  void TearDown() override { fs::remove_all(root_); }

  // default_downloads_dir in a child whose HOME and XDG config folder are
  // ours: "ok:{path}" or "error:{text}".
  std::string ask() const {
    // A new child per call means the lookup first runs under these variables, and the test
    // process's own environment is never changed.
    return run_in_child([this] {
      ::setenv("HOME", (root_ / "home").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
      auto folder = default_downloads_dir();
      return folder ? "ok:" + folder->string() : "error:" + folder.error();
    });
  }
  void configure_download_dir(const std::string& value) const {
    // "$HOME" is written literally; the expected path in the first test shows the lookup expands
    // it to root_/home.
    std::ofstream(root_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << value << "\"\n";
  }

  fs::path root_;
};

TEST_F(DefaultDownloadsDir, TheConfiguredFolderIsCreatedWithItsParents) {
  configure_download_dir("$HOME/deep/er/Fetched");
  const fs::path expected = root_ / "home" / "deep" / "er" / "Fetched";
  EXPECT_EQ(ask(), "ok:" + expected.string());
  EXPECT_TRUE(fs::is_directory(expected));
  // Asked again with the folder present: the same answer.
  EXPECT_EQ(ask(), "ok:" + expected.string());
}

TEST_F(DefaultDownloadsDir, WithoutAConfiguredFolderHomeDownloadsIsUsed) {
  const fs::path expected = root_ / "home" / "Downloads";
  EXPECT_EQ(ask(), "ok:" + expected.string());
  EXPECT_TRUE(fs::is_directory(expected));
}

TEST_F(DefaultDownloadsDir, AFileInTheWayIsReportedWithThePathAndTheSystemError) {
  std::ofstream(root_ / "home" / "Downloads") << "not a folder";
  const std::string answer = ask();
  const std::string prefix = fmt::format("error:cannot create {}: ", (root_ / "home" / "Downloads").string());
  EXPECT_EQ(answer.substr(0, prefix.size()), prefix) << answer;
  EXPECT_NE(answer.find("(os error "), std::string::npos) << answer;

  // A file where a parent of the configured folder should be.
  configure_download_dir("$HOME/blocked/Downloads");
  std::ofstream(root_ / "home" / "blocked") << "x";
  const std::string nested = ask();
  // rfind with a start position of 0 equal to 0 is a starts-with check. The error names the
  // configured folder, not the file that blocks its parent.
  EXPECT_EQ(nested.rfind(fmt::format("error:cannot create {}: ", (root_ / "home" / "blocked" / "Downloads").string()), 0),
            0u)
      << nested;
}

}  // namespace
}  // namespace capture
