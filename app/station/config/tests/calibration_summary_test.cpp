// The newest successful calibration run over hand-written run directories.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/station/config/calibration_summary.h"

namespace station {
namespace {

namespace fs = std::filesystem;

// Gives each test its own root under /tmp with the runs directory at out/station, next to a
// scripts/config.kelmor.toml path that is never written. latest_station_calibration is handed only
// that path, and the messages these tests expect name runs_ as the directory it reads.
class LatestCalibration : public ::testing::Test {
 protected:
  LatestCalibration() {
    // mkdtemp replaces the XXXXXX in place and returns the same buffer, so root_ gets the created
    // directory's name.
    char name[] = "/tmp/lq-calib-summary-XXXXXX";
    root_ = ::mkdtemp(name);
    config_ = root_ / "scripts" / "config.kelmor.toml";
    runs_ = root_ / "out" / "station";
    fs::create_directories(runs_);
  }
  ~LatestCalibration() override {
    std::error_code ec;
    // Owner permissions come back before remove_all so a runs directory left unreadable cannot
    // stop the cleanup. Errors go into ec because runs_ may already be gone, as in
    // NoSuccessAndAnUnreadableRoot.
    fs::permissions(runs_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // The manifest is assembled by string splicing and finished is inserted as a bare JSON number.
  // Passing "-5" therefore writes a negative value, and "1" writes a value older than the default.
  fs::path run(const std::string& name, const std::string& status, const std::string& finished = "1700000000") {
    const fs::path dir = runs_ / name;
    write(dir / "run_manifest.json",
          R"({"kind":"station_calibration_run","status":")" + status + R"(","finished_unix_s":)" + finished + "}");
    return dir;
  }
  static void report(const fs::path& dir, const std::string& baseline) {
    write(dir / "calib" / "quality_report.json", R"({"baseline_mm":)" + baseline + "}");
  }
  // EXPECT rather than ASSERT lets a failed lookup be recorded and still return an empty summary,
  // so the caller's checks go on. The error message is streamed only when the result holds an
  // error.
  CalibrationSummary latest() {
    auto summary = latest_station_calibration(config_);
    EXPECT_TRUE(summary.has_value()) << (summary ? "" : summary.error().message);
    return summary.value_or(CalibrationSummary{});
  }

  fs::path root_, config_, runs_;
};

// The four entries named after 20240102 are passed over: one is cancelled, one is not JSON, one is
// an array rather than an object, and one is a .txt file rather than a directory. That leaves
// 20240102 as the winner, and its 49.98765 is shown to three decimals as "49.988".
TEST_F(LatestCalibration, TheNewestSucceededRunWins) {
  report(run("20240101-000000", "succeeded", "1"), "50");
  const fs::path newest = run("20240102-000000", "succeeded", "1700000123");
  report(newest, "49.98765");
  run("20240103-000000", "cancelled");
  write(runs_ / "20240104-000000" / "run_manifest.json", "not json");
  write(runs_ / "20240105-000000" / "run_manifest.json", R"(["succeeded"])");
  write(runs_ / "20240106-000000.txt", R"({"status":"succeeded"})");
  const CalibrationSummary summary = latest();
  EXPECT_EQ(summary.baseline_mm, "49.988");
  EXPECT_EQ(summary.finished_unix_s, "1700000123");
  EXPECT_EQ(summary.run_dir, newest.string());
  EXPECT_EQ(summary.note, "quality_report.json from " + (newest / "calib" / "quality_report.json").string());
}

TEST_F(LatestCalibration, ASucceededRunWithoutAReportHasNoBaseline) {
  report(run("20240101-000000", "succeeded"), "50");
  // The finished value -5 yields no finished_unix_s. The chosen run has no report, so baseline_mm
  // is empty even though the older successful run has one; the search does not fall back to it.
  const fs::path newest = run("20240102-000000", "succeeded", "-5");
  const CalibrationSummary summary = latest();
  EXPECT_EQ(summary.baseline_mm, std::nullopt);
  EXPECT_EQ(summary.finished_unix_s, std::nullopt);
  EXPECT_EQ(summary.run_dir, newest.string());
  EXPECT_EQ(summary.note,
            newest.string() + " is a successful run, but it has no quality_report.json (the baseline cannot be read)");
}

// Opening a FIFO with no writer would block. A manifest padded to 2 MiB must be refused by size,
// so the oldest plain run wins.
TEST_F(LatestCalibration, FifosAndHugeFilesAreSkippedWithoutHanging) {
  const fs::path older = run("20240101-000000", "succeeded");
  ASSERT_EQ(::mkfifo((runs_ / "20240102-000000").string().c_str(), 0600), 0);  // not a directory
  fs::create_directories(runs_ / "20240103-000000");
  ASSERT_EQ(::mkfifo((runs_ / "20240103-000000" / "run_manifest.json").string().c_str(), 0600), 0);
  const std::string padding(2 * 1024 * 1024, ' ');
  write(runs_ / "20240104-000000" / "run_manifest.json", R"({"status":"succeeded"})" + padding);
  EXPECT_EQ(latest().run_dir, older.string());
}

TEST_F(LatestCalibration, NoSuccessAndAnUnreadableRoot) {
  run("20240101-000000", "quality_gate_failed");
  CalibrationSummary summary = latest();
  EXPECT_EQ(summary.note, runs_.string() + " has no successful calibration yet");
  EXPECT_EQ(summary.run_dir, std::nullopt);
  EXPECT_EQ(summary.baseline_mm, std::nullopt);

  // Once the runs directory is gone, the lookup fails with code station_config and the system's
  // error text for a missing path.
  fs::remove_all(runs_);
  auto missing = latest_station_calibration(config_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "station_config");
  EXPECT_EQ(missing.error().message,
            "failed to read station run directory " + runs_.string() + ": No such file or directory");
}

}  // namespace
}  // namespace station
