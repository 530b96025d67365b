// kvz_device_fetch_calibration against the simulated board: the archive
// variants GNU tar makes, the bounds, and that the path only ever holds the
// old file or the complete new one, with no temporaries left behind.
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>

#include "board_traffic.h"
#include "context/context.h"
#include "file_service_fixture.h"
#include "sim/archive.h"
#include "tests/support/reported_name_limit.h"

namespace kvz::testing {
namespace {

class CalibrationFetchTest : public FileServiceTest {
protected:
  void SetUp() override {
    FileServiceTest::SetUp();
    handle.record.usb_device_path = world.usb_device_dir(camera);
    path = folder_ + "/stereo_calib.ini";
    // The earlier calibration, with a second name that shows whether the
    // file was rewritten in place or replaced.
    write_file("stereo_calib.ini", {'o', 'l', 'd'});
    ASSERT_EQ(::link(path.c_str(), (folder_ + "/earlier").c_str()), 0);
  }
  kvz_status fetch(ProgressLog* log = nullptr) {
    return kvz_device_fetch_calibration(&handle, path.c_str(), log ? &ProgressLog::record : nullptr, log);
  }
  std::set<std::string> folder_names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) names.insert(entry.path().filename().string());
    return names;
  }
  void expect_old_file_kept() {
    EXPECT_EQ(read_text(path), "old");
    EXPECT_EQ(folder_names(), (std::set<std::string>{"earlier", "stereo_calib.ini"}));
  }

  kvz_device handle;
  std::string path;
};

TEST_F(CalibrationFetchTest, ReplacesTheOldFileInOneStep) {
  ProgressLog log;
  ASSERT_EQ(fetch(&log), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_EQ(read_text(path), sim::stereo_calib_ini(world.config(camera)));
  EXPECT_EQ(read_text(folder_ + "/earlier"), "old");
  EXPECT_EQ(folder_names(), (std::set<std::string>{"earlier", "stereo_calib.ini"}));
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.back().first, log.calls.back().second);
}

TEST_F(CalibrationFetchTest, ArchiveVariants) {
  using sim::ArchiveVariant;
  const std::string no_ini = "calibration archive does not contain stereo_calib.ini";
  struct Row {
    std::string name;
    ArchiveVariant variant;
    kvz_status status;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"under a directory", ArchiveVariant::under_directory, KVZ_STATUS_OK, ""},
      {"pax header first", ArchiveVariant::pax_header, KVZ_STATUS_OK, ""},
      {"plain tar", ArchiveVariant::plain_tar, KVZ_STATUS_OK, ""},
      {"exactly 32 MiB", ArchiveVariant::exactly_32_mib, KVZ_STATUS_OK, ""},
      {"32 MiB + 1 byte", ArchiveVariant::bomb, KVZ_STATUS_PROTOCOL_ERROR,
       "calibration archive is larger than the 32 MiB safety limit"},
      {"truncated gzip", ArchiveVariant::truncated_gzip, KVZ_STATUS_PROTOCOL_ERROR,
       "downloaded calibration archive is not valid gzip data"},
      {"empty member", ArchiveVariant::zero_size_member, KVZ_STATUS_PROTOCOL_ERROR, no_ini},
      {"GNU long name", ArchiveVariant::long_name, KVZ_STATUS_PROTOCOL_ERROR, no_ini},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world.unplug(camera);
    camera = world.plug(sim::default_camera());
    knobs([&](sim::BoardKnobs& k) { k.archive = row.variant; });
    write_file("stereo_calib.ini", {'o', 'l', 'd'});
    if (row.status == KVZ_STATUS_OK) {
      ASSERT_EQ(fetch(), KVZ_STATUS_OK) << kvz_get_last_error();
      EXPECT_EQ(read_text(path), sim::stereo_calib_ini(world.config(camera)));
    } else {
      EXPECT_TRUE(fails_with(fetch(), row.status, row.text));
      expect_old_file_kept();
    }
  }
}

TEST_F(CalibrationFetchTest, FailedDownloadLeavesNothingBehind) {
  knobs([](sim::BoardKnobs& k) { k.fetch_digest_mismatch = true; });
  EXPECT_TRUE(fails_with(fetch(), KVZ_STATUS_PROTOCOL_ERROR, "downloaded archive does not match the device's sha256"));
  expect_old_file_kept();
}

// A progress callback that throws ends the fetch half way; the archive
// temporary it created goes with it, so the next fetch can create it again.
TEST_F(CalibrationFetchTest, AnExceptionMidFetchLeavesNoTemporary) {
  const kvz_progress_callback throwing = [](std::uint64_t, std::uint64_t, void*) {
    throw std::runtime_error("progress display gone");
  };
  EXPECT_TRUE(fails_with(kvz_device_fetch_calibration(&handle, path.c_str(), throwing, nullptr),
                         KVZ_STATUS_INTERNAL_ERROR, "progress display gone"));
  expect_old_file_kept();
  ASSERT_EQ(fetch(), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_EQ(read_text(path), sim::stereo_calib_ini(world.config(camera)));
}

// A fetch killed part way cannot clean up: its archive temporary stays.
// Neither that nor anything else already beside the path (a file or a link at
// the names a fetch would once have used) stands in the way of the next
// fetch, and none of it is the next fetch's to remove or write through.
TEST_F(CalibrationFetchTest, WhatEarlierFetchesLeftBesideThePathDoesNotBlockTheNext) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first progress report comes once the archive temporary exists.
    const kvz_progress_callback killed = [](std::uint64_t, std::uint64_t, void*) { ::_exit(0); };
    kvz_device_fetch_calibration(&handle, path.c_str(), killed, nullptr);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the fetch ended before its temporary existed";
  std::set<std::string> left = folder_names();
  ASSERT_EQ(left.size(), 3u) << "the killed fetch left no temporary";

  write_file("stereo_calib.ini.tar.gz.tmp", {'k', 'e', 'e', 'p'});
  const std::string target = folder_ + "/elsewhere";
  std::filesystem::create_symlink(target, path + ".tmp");
  left.insert({"stereo_calib.ini.tar.gz.tmp", "stereo_calib.ini.tmp"});

  ASSERT_EQ(fetch(), KVZ_STATUS_OK) << kvz_get_last_error();
  EXPECT_EQ(read_text(path), sim::stereo_calib_ini(world.config(camera)));
  EXPECT_EQ(read_text(folder_ + "/earlier"), "old");
  EXPECT_EQ(folder_names(), left);
  EXPECT_EQ(read_text(path + ".tar.gz.tmp"), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(path + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Every output name the folder can hold is fetched, however little room it
// leaves beside it for the temporaries' marks; also where the folder reports
// more than it holds, as FAT and exFAT do (1530 bytes, holding 255).
TEST_F(CalibrationFetchTest, EveryOutputNameTheFolderCanHoldIsFetched) {
  const std::size_t lengths[] = {1, 231, 232, 244, NAME_MAX};
  for (const long reported : {0L, 1530L}) {
    std::optional<lq::testing::ReportedNameLimit> fat;
    if (reported > 0) fat.emplace(folder_, reported);
    for (const std::size_t length : lengths) {
      SCOPED_TRACE(std::to_string(length) + " bytes, reported limit " + std::to_string(reported));
      const std::string name(length, 'c');
      const std::string output = folder_ + "/" + name;
      const kvz_status status = kvz_device_fetch_calibration(&handle, output.c_str(), nullptr, nullptr);
      EXPECT_EQ(status, KVZ_STATUS_OK) << kvz_get_last_error();
      if (status != KVZ_STATUS_OK) continue;
      EXPECT_EQ(read_text(output), sim::stereo_calib_ini(world.config(camera)));
      EXPECT_EQ(folder_names(), (std::set<std::string>{"earlier", "stereo_calib.ini", name}));
      std::filesystem::remove(output);
    }
  }
}

// An output path that can never be written, whatever the board sends, is
// refused before the board is asked, naming the caller's own path (not a
// temporary they never chose) after the reason, so a deep folder cannot push
// the reason out of the last-error text; nothing is left beside it.
TEST_F(CalibrationFetchTest, AnOutputPathThatCannotBeWrittenIsRefusedBeforeTheBoardIsAsked) {
  const long limit = ::pathconf(folder_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 0);
  std::string accented;
  while (accented.size() <= static_cast<std::size_t>(limit)) accented += "\xC3\xA9";
  const std::string deep_name(230, 'd');
  const std::string deep = folder_ + "/" + deep_name;
  ASSERT_TRUE(std::filesystem::create_directory(deep));
  const auto too_long = [](long takes) {
    return "its file name is too long (the folder takes " + std::to_string(takes) + " bytes at most)";
  };
  const std::string missing = "its folder does not exist";
  const struct {
    const char* label;
    std::string output;
    long reported;  // the folder's limit as pathconf answers it; 0: the system's own answer
    std::string reason;
  } cases[] = {
      {"one byte past the folder's limit", folder_ + "/" + std::string(static_cast<std::size_t>(limit) + 1, 'c'), 0,
       too_long(limit)},
      {"two-byte characters", folder_ + "/" + accented, 0, too_long(limit)},
      {"a folder reporting more than NAME_MAX", folder_ + "/" + std::string(NAME_MAX + 1, 'c'), 1530,
       too_long(NAME_MAX)},
      {"a deep folder", deep + "/" + std::string(NAME_MAX + 1, 'c'), 0, too_long(limit)},
      {"a folder that does not exist", folder_ + "/missing/stereo_calib.ini", 0, missing},
      {"a file where the folder should be", path + "/stereo_calib.ini", 0, missing},
      {"a path ending in a slash", folder_ + "/", 0, "the path ends in \"/\" and names no file"},
      {"a missing folder ending in a slash", folder_ + "/missing/", 0, "the path ends in \"/\" and names no file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<lq::testing::ReportedNameLimit> reported;
    if (c.reported > 0) reported.emplace(folder_, c.reported);
    BoardTraffic traffic;
    const std::string text = "cannot fetch calibration, " + c.reason + ": " + c.output;
    EXPECT_TRUE(fails_with(kvz_device_fetch_calibration(&handle, c.output.c_str(), nullptr, nullptr),
                           KVZ_STATUS_INVALID_ARGUMENT, text.substr(0, KVZ_LAST_ERROR_CAPACITY - 1)));
    EXPECT_EQ(traffic.usb_calls(), 0u);
    EXPECT_EQ(read_text(path), "old");
    EXPECT_EQ(folder_names(), (std::set<std::string>{"earlier", "stereo_calib.ini", deep_name}));
    EXPECT_TRUE(std::filesystem::is_empty(deep));
  }
}

}  // namespace
}  // namespace kvz::testing
