// The PLY file a user keeps: its bytes, read back by three.js, and every way
// the export refuses or fails without touching a file that existed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "app/point_cloud/point_cloud_payload.h"
#include "app/point_cloud/tests/three_ply_reader.h"
#include "tests/support/child_process.h"

namespace live {
namespace {

namespace fs = std::filesystem;

class PlyExport : public ::testing::Test {
 protected:
  // The pid and test name keep concurrent runs and tests apart. Removing the directory first
  // clears leftovers from a killed run.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lq-ply-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Counts every entry in the test directory, showing that no part file or stray output was left
  // behind.
  std::size_t entries() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }
  fs::path dir_;
  // Two points with frame set 42 and decimation 1, so the PLY body is 24 bytes.
  LivePointCloud cloud_{{{1.5f, -2.0f, 0.25f}, {0, 0, 1}}, 42, 1};
};

TEST_F(PlyExport, NineHeaderLinesThenTwelveBytesAPoint) {
  const fs::path out = dir_ / "cloud.ply";
  ASSERT_TRUE(export_point_cloud_ply(cloud_, out.string()).has_value());
  const std::string header =
      "ply\nformat binary_little_endian 1.0\ncomment lumiquart_r7x2 frame_set_id 42\n"
      "comment units metres; camera coordinates +X right +Y down +Z forward\nelement vertex 2\n"
      "property float x\nproperty float y\nproperty float z\nend_header\n";
  const std::string body = read(out);
  // 2 points × 12 bytes follow the header.
  ASSERT_EQ(body.size(), header.size() + 24);
  EXPECT_EQ(body.substr(0, header.size()), header);
  float x = 0;
  // The first float after the header is the first point's x, read in host byte order, which the
  // writer requires to be little-endian.
  std::memcpy(&x, body.data() + header.size(), 4);
  EXPECT_EQ(x, 1.5f);
  // A successful commit leaves no part file.
  EXPECT_FALSE(fs::exists(dir_ / "cloud.ply.part"));
}

// Values a text round trip or a wrong byte order would change: negative
// zero, subnormals, the largest float, and many different mantissas.
TEST_F(PlyExport, ThreeJsReadsTheSamePoints) {
  LivePointCloud cloud{{}, 7, 1};
  cloud.points = {{-0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()},
                  {-std::numeric_limits<float>::max(), 1e-30f, 0.1f}};
  // With the two edge points this makes 5002, the vertex count the reader must report.
  for (int i = 0; i < 5000; ++i) {
    const float t = static_cast<float>(i);
    cloud.points.push_back({std::sin(t) * 3.7f, std::cos(t * 1.3f) - 0.5f, 0.2f + t / 997.0f});
  }
  const fs::path out = dir_ / "three.ply";
  ASSERT_TRUE(export_point_cloud_ply(cloud, out.string()).has_value());
  const auto reading = testing_ply::read_with_three(out);
  EXPECT_EQ(reading.report, "{\"vertices\":5002,\"attributes\":[\"position\"]}\n");
  testing_ply::expect_same_points(reading.points, cloud.points);

  const fs::path empty = dir_ / "empty.ply";
  // An empty cloud still gives a file three.js accepts, with zero vertices.
  ASSERT_TRUE(export_point_cloud_ply(LivePointCloud{{}, 8, 2}, empty.string()).has_value());
  EXPECT_EQ(testing_ply::read_with_three(empty).points.size(), 0u);
}

TEST_F(PlyExport, RefusalsLeaveTheDiskAsItWas) {
  const fs::path out = dir_ / "taken.ply";
  { std::ofstream(out) << "mine"; }
  auto taken = export_point_cloud_ply(cloud_, out.string());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(shell::error_text(taken.error()), "point-cloud output already exists: " + out.string());
  // The refused export left the existing file's bytes as they were.
  EXPECT_EQ(read(out), "mine");

  const fs::path free_name = dir_ / "free.ply";
  { std::ofstream(dir_ / "free.ply.part") << "part"; }
  auto part = export_point_cloud_ply(cloud_, free_name.string());
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(shell::error_text(part.error()), "point-cloud output already exists: " + (dir_ / "free.ply.part").string());
  EXPECT_EQ(read(dir_ / "free.ply.part"), "part");
  EXPECT_FALSE(fs::exists(free_name));

  // As a C string this path would end at "a", naming another file.
  const std::string with_nul = (dir_ / "a").string() + std::string(1, '\0') + "b.ply";
  auto nul = export_point_cloud_ply(cloud_, with_nul);
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(std::holds_alternative<shell::point_cloud_error::Io>(nul.error()));
  auto no_name = export_point_cloud_ply(cloud_, dir_.string() + "/");
  ASSERT_FALSE(no_name.has_value());
  EXPECT_TRUE(std::holds_alternative<shell::point_cloud_error::Io>(no_name.error()));
  // Only taken.ply and free.ply.part remain, so neither refusal created an entry.
  EXPECT_EQ(entries(), 2u);
}

// The system calls fail or race on cue. Plain function pointers: the
// output path of the racing case is kept here.
std::string g_intruder;
// Creates the output just before the real no-replace rename, so the rename finds the name taken
// and the intruder's "theirs" must survive.
int intruder_then_rename(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  // Another program creates the output between our check and the rename.
  std::ofstream(g_intruder) << "theirs";
  return base::real_file_ops().rename_noreplace(olddirfd, oldpath, newdirfd, newpath);
}
int g_fsyncs = 0;
// The second fsync, which is the directory's, fails with EIO. The export should still succeed and
// only log it.
int directory_fsync_fails(int fd) {
  if (++g_fsyncs == 2) {  // the file first, then its directory
    errno = EIO;
    return -1;
  }
  return base::real_file_ops().fsync(fd);
}
// Every write fails with ENOSPC.
ssize_t disk_full(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(PlyExport, FailuresAndRacesAtTheSystemCalls) {
  const fs::path out = dir_ / "raced.ply";
  struct Case {
    const char* name;
    void (*arm)(base::FileOps&);
    std::string error;  // empty: success
    const char* left;   // the output's bytes afterwards; null: no output
  };
  const Case cases[] = {
      {"output appears before the rename", [](base::FileOps& o) { o.rename_noreplace = intruder_then_rename; },
       "point-cloud output already exists: " + out.string(), "theirs"},
      {"directory fsync fails after the rename", [](base::FileOps& o) { o.fsync = directory_fsync_fails; }, "", ""},
      {"disk full", [](base::FileOps& o) { o.write = disk_full; }, "No space left on device (os error 28)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no output and with the race path and fsync counter reset.
    fs::remove(out);
    g_intruder = out.string();
    g_fsyncs = 0;
    // Starts from the real calls and swaps in one failing or racing hook.
    base::FileOps ops = base::real_file_ops();
    c.arm(ops);
    auto result = export_point_cloud_ply(cloud_, out.string(), &ops);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << shell::error_text(result.error());
      EXPECT_EQ(read(out).size(), ply_header(cloud_).size() + 24);
    } else {
      ASSERT_FALSE(result.has_value());
      // Matched as a substring, since the error text wraps the OS message.
      EXPECT_NE(shell::error_text(result.error()).find(c.error), std::string::npos)
          << shell::error_text(result.error());
      if (c.left) {
        EXPECT_EQ(read(out), c.left);
      } else {
        EXPECT_FALSE(fs::exists(out));
      }
    }
    // No case, whether success, race or failure, leaves the part file.
    EXPECT_FALSE(fs::exists(dir_ / "raced.ply.part"));
    // One entry when an output should exist (the intruder's or the exported one), otherwise none.
    EXPECT_EQ(entries(), c.left ? 1u : 0u);
  }
}

// A file-size limit stops the write part-way: the export answers Io and
// leaves neither the output nor its part file. Run in a child so the limit
// binds nothing else.
TEST_F(PlyExport, AFileSizeLimitFailsTheWriteAndLeavesNothing) {
  // 4096 × 12 = 49152 bytes of points, well past the 16384-byte limit.
  LivePointCloud big{std::vector<Point>(4096, Point{1, 2, 3}), 5, 1};
  const fs::path out = dir_ / "limited.ply";
  const std::string text = lq::testing::run_in_child([&] {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16384, 16384};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto result = export_point_cloud_ply(big, out.string());
    std::string answer = result ? "succeeded" : shell::error_text(result.error());
    if (!result && !std::holds_alternative<shell::point_cloud_error::Io>(result.error())) answer = "not Io: " + answer;
    return answer;
  });
  // The child must have run to the end and sent back its answer.
  ASSERT_NE(text, "<child died>");
  EXPECT_TRUE(text.starts_with("point-cloud I/O failed: ")) << text;
  EXPECT_NE(text.find("File too large (os error 27)"), std::string::npos) << text;
  // The limit left neither the output nor its part file.
  EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace live
