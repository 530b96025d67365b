// A full disk, made with RLIMIT_FSIZE (SIGXFSZ ignored) in a child that is
// this test binary re-run for one case: the limit is process-wide, so the
// parent stays unlimited and reads back what the child left.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>

#include "app/capture/tests/recording_fixture.h"
#include "tests/support/node_reader.h"

namespace capture {
namespace {

namespace fs = std::filesystem;
using testing_support::names_in;
using testing_support::RecordingOnSimulatedCamera;
using testing_support::reply_value;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr const char* kModeVariable = "LQ_DISK_FULL_MODE";
constexpr const char* kDirVariable = "LQ_DISK_FULL_DIR";
constexpr const char* kTooLarge = R"(MCAP operation failed: cannot write .*: File too large \(os error 27\))";

bool set_file_size_limit(rlim_t bytes) {
  const rlimit limit{bytes, bytes};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

base::json::Value read_partial(const fs::path& file) {
  const lq::testing::ReaderRun run = lq::testing::run_node_reader("check-mcap.mjs", {"--partial", file.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  return base::json::parse_strict(run.output).value_or(nullptr);
}

class RecordingDiskFull : public RecordingOnSimulatedCamera {
 protected:
  // Runs the child case in `mode` with `out` as its destination folder.
  int run_child(const std::string& mode) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string command = fmt::format(
        "{}={} {}='{}' '{}' --gtest_filter=RecordingDiskFull.DISABLED_Child --gtest_also_run_disabled_tests "
        ">'{}/child.log' 2>&1",
        kModeVariable, mode, kDirVariable, out_.string(), self.string(), dir_.string());
    return std::system(command.c_str());
  }
  std::string child_log() {
    std::ostringstream log;
    log << std::ifstream(dir_ / "child.log").rdbuf();
    return log.str();
  }
  void SetUp() override {
    RecordingOnSimulatedCamera::SetUp();
    out_ = dir_ / "out";
    fs::create_directories(out_);
  }
  fs::path out_;
};

// The child: "writes" records under a limit that the frame sets reach;
// "summary" records unlimited, stalls the camera, then limits the file to
// its size so that only the stop's last writes fail.
TEST_F(RecordingDiskFull, DISABLED_Child) {
  const char* mode = std::getenv(kModeVariable);
  const char* out = std::getenv(kDirVariable);
  ASSERT_TRUE(mode != nullptr && out != nullptr);
  ASSERT_NE(::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
  start_streaming();
  const std::string destination = quoted(fs::path(out) / "full.mcap");
  if (std::string_view(mode) == "writes") {
    ASSERT_TRUE(set_file_size_limit(12 * 1024 * 1024));
    ASSERT_TRUE(reply_value(start_recording(destination)).is_object());
    const base::json::Value last = wait_for_end();
    EXPECT_EQ(last["active"], false);
    EXPECT_THAT(last["error"].get<std::string>(), MatchesRegex(kTooLarge));
    return;
  }
  ASSERT_TRUE(reply_value(start_recording(destination)).is_object());
  // Each set's index record is written last and waits in the open chunk
  // until the next set's pictures close it; the full disk keeps the last
  // chunk from closing, so two sets read back only once four were written.
  wait_for_written(4);
  world_.set_camera_stalled(camera_, true);
  std::string before;
  for (int tries = 0; tries < 40; ++tries) {  // until nothing more is written
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string now = reply_value(recording_status())["writtenFrameSets"].get<std::string>();
    if (now == before) break;
    before = std::move(now);
  }
  ASSERT_TRUE(set_file_size_limit(fs::file_size(fs::path(out) / "full.mcap.part")));
  const base::json::Value last = reply_value(stop_recording());
  EXPECT_EQ(last["active"], false);
  EXPECT_THAT(last["error"].get<std::string>(), MatchesRegex(kTooLarge));
}

TEST_F(RecordingDiskFull, AWriteThatFailsEndsTheRecordingAndItsCompleteChunksReadBack) {
  ASSERT_EQ(run_child("writes"), 0) << child_log();
  EXPECT_THAT(names_in(out_), ElementsAre("full.mcap.part"));
  const base::json::Value report = read_partial(out_ / "full.mcap.part");
  EXPECT_EQ(report["complete"], false);
  EXPECT_GE(report["topics"]["/vorlix/frame_sets"]["count"].get<int>(), 1) << base::json::dump_compact(report);
  EXPECT_GE(report["topics"]["/vorlix/depth/image_raw"]["count"].get<int>(), 1);
}

TEST_F(RecordingDiskFull, AFullDiskAtTheSummaryFailsTheStopAndLeavesNoFinalFile) {
  ASSERT_EQ(run_child("summary"), 0) << child_log();
  EXPECT_THAT(names_in(out_), ElementsAre("full.mcap.part"));
  const base::json::Value report = read_partial(out_ / "full.mcap.part");
  EXPECT_EQ(report["complete"], false);
  EXPECT_GE(report["topics"]["/vorlix/frame_sets"]["count"].get<int>(), 2) << base::json::dump_compact(report);
}

}  // namespace
}  // namespace capture
