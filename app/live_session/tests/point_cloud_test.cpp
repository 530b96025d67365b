// The live point cloud on the simulated camera, its KVZP payload and the
// PLY export.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/live_session/live_point_cloud.h"
#include "app/live_session/tests/live_fixture.h"
#include "app/point_cloud/point_cloud_payload.h"
#include "app/shell/frame_request.h"

namespace live {
namespace {

namespace fs = std::filesystem;

std::uint64_t read_le(const Bytes& bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[at + i];
  return value;
}

TEST(KvzpPayload, HeaderFieldsAtTheirOffsets) {
  const auto empty = encode_point_cloud_payload(LivePointCloud{{}, 9, 2}).value();
  ASSERT_EQ(empty.size(), 32u);
  EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "KVZP");
  EXPECT_EQ(read_le(empty, 16, 4), 0u);
  EXPECT_EQ(read_le(empty, 20, 4), 0u);
  const float nan = std::nanf("");
  const auto two = encode_point_cloud_payload(LivePointCloud{{{1, 2, 3}, {nan, 0, 1}}, 0x1122334455667788, 4}).value();
  ASSERT_EQ(two.size(), 32u + 24u);
  EXPECT_EQ(read_le(two, 4, 2), 1u);
  EXPECT_EQ(read_le(two, 6, 2), 32u);
  EXPECT_EQ(read_le(two, 8, 8), 0x1122334455667788u);
  EXPECT_EQ(read_le(two, 16, 4), 2u);
  EXPECT_EQ(read_le(two, 20, 4), 1u);
  EXPECT_EQ(read_le(two, 24, 4), 4u);
  EXPECT_EQ(read_le(two, 28, 4), 12u);
  float z = 0;
  std::memcpy(&z, two.data() + 40, 4);
  EXPECT_EQ(z, 3.0f);
}

class PlyExport : public ::testing::Test {
 protected:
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
  fs::path dir_;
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
  ASSERT_EQ(body.size(), header.size() + 24);
  EXPECT_EQ(body.substr(0, header.size()), header);
  float x = 0;
  std::memcpy(&x, body.data() + header.size(), 4);
  EXPECT_EQ(x, 1.5f);
  EXPECT_FALSE(fs::exists(dir_ / "cloud.ply.part"));
}

TEST_F(PlyExport, RefusalsLeaveTheDiskAsItWas) {
  const fs::path out = dir_ / "taken.ply";
  { std::ofstream(out) << "mine"; }
  auto taken = export_point_cloud_ply(cloud_, out.string());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(shell::error_text(taken.error()), "point-cloud output already exists: " + out.string());
  EXPECT_EQ(read(out), "mine");

  const fs::path free_name = dir_ / "free.ply";
  { std::ofstream(dir_ / "free.ply.part") << "part"; }
  auto part = export_point_cloud_ply(cloud_, free_name.string());
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(shell::error_text(part.error()), "point-cloud output already exists: " + (dir_ / "free.ply.part").string());
  EXPECT_EQ(read(dir_ / "free.ply.part"), "part");
  EXPECT_FALSE(fs::exists(free_name));

  const std::string with_nul = (dir_ / "a").string() + std::string(1, '\0') + "b.ply";
  auto nul = export_point_cloud_ply(cloud_, with_nul);
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(std::holds_alternative<shell::point_cloud_error::Io>(nul.error()));
  auto no_name = export_point_cloud_ply(cloud_, dir_.string() + "/");
  ASSERT_FALSE(no_name.has_value());
  EXPECT_TRUE(std::holds_alternative<shell::point_cloud_error::Io>(no_name.error()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

class CloudOnSimulatedCamera : public LiveOnSimulatedCamera {
 protected:
  static kvz::sim::CameraConfig box_camera() {
    auto config = lossless_camera();
    config.depth_scene.shape = kvz::sim::DepthScene::Shape::box;
    config.depth_scene.holes = true;
    return config;
  }
  CloudOnSimulatedCamera() : LiveOnSimulatedCamera(box_camera()) {}

  std::expected<LivePointCloud, LiveSessionError> cloud(const std::string& id, std::uint32_t decimation,
                                                        std::uint32_t minimum = 0, std::uint32_t maximum = 0) {
    return live_point_cloud(slot(), PointCloudRequest{"1", id, decimation, minimum, maximum});
  }
};

TEST_F(CloudOnSimulatedCamera, PointsFollowTheSceneAndTheRequest) {
  ASSERT_EQ(start(depth_request()), "json \"1\"");
  const std::string id = still_frame_set();
  const auto full = cloud(id, 1).value();
  // 640 × 400 less the two 8 × 8 holes and the ten pixels that carry the
  // camera's 20-byte sync trailer.
  EXPECT_EQ(full.points.size(), 640u * 400u - 128u - 10u);
  std::size_t box = 0, background = 0;
  for (const Point& p : full.points) {
    box += std::abs(p.z - 0.6f) < 1e-3f;
    background += p.z > 0.6f + 1e-3f;
  }
  EXPECT_GT(box, 0u);
  EXPECT_EQ(box + background, full.points.size());
  const auto halves = cloud(id, 2).value();
  EXPECT_LE(halves.points.size(), 320u * 200u);
  EXPECT_EQ(cloud(id, 1, 601).value().points.size(), background);
  EXPECT_EQ(cloud(id, 1, 600, 600).value().points.size(), box);
  EXPECT_EQ(shell::error_text(cloud(id, 3).error()), shell::error_text(LiveSessionError(
                                                          shell::live_error::PointCloud{
                                                              shell::point_cloud_error::InvalidDecimation{}})));
  EXPECT_TRUE(std::holds_alternative<shell::live_error::PointCloud>(cloud(id, 0).error()));
  EXPECT_EQ(shell::error_text(cloud(id, 1, 3000, 300).error()),
            shell::error_text(LiveSessionError(
                shell::live_error::PointCloud{shell::point_cloud_error::InvalidClipRange{}})));
  EXPECT_TRUE(std::holds_alternative<shell::live_error::FrameSetReplaced>(cloud("0" + id, 1).error()));

  // The scheme's body and the command's bytes are the same payload.
  const auto response = shell::serve_frame_request(
      *live_, "kvzframe://localhost/1/pointcloud?frame=" + id + "&decimation=2&minimum=0&maximum=0");
  const auto payload = live_->live_point_cloud("1", id, 2, 0, 0);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, *payload);

  const fs::path out = fs::temp_directory_path() / ("lq-cloud-" + std::to_string(::getpid()) + ".ply");
  fs::remove(out);
  const std::string reply = call("export_live_point_cloud", fmt::format(
      R"({{"state":null,"request":{{"sessionId":"1","frameSetId":"{}","decimation":1,"minimumDepthMm":0,)"
      R"("maximumDepthMm":0,"path":"{}"}}}})", id, out.string()));
  EXPECT_EQ(reply, fmt::format(R"(json {{"frameSetId":"{}","path":"{}","pointCount":{},"unit":"metres",)"
                               R"("coordinateSystem":"+X right, +Y down, +Z forward"}})",
                               id, out.string(), full.points.size()));
  EXPECT_THAT(call("export_live_point_cloud", fmt::format(
      R"({{"state":null,"request":{{"sessionId":"1","frameSetId":"{}","decimation":1,"minimumDepthMm":0,)"
      R"("maximumDepthMm":0,"path":"{}"}}}})", id, out.string())), HasCode("POINT_CLOUD_PROCESS_FAILED"));
  fs::remove(out);
  for (std::uint8_t function : {0, 2, 4, 6}) world_.set_stalled(camera_, function, false);
}

TEST_F(CloudOnSimulatedCamera, APseudoColourSessionHasNoCloud) {
  ASSERT_EQ(start(request(4, profile_index(4, 6), profile_index(2, 2), profile_index(3, 2))), "json \"1\"");
  std::string id;
  ASSERT_TRUE(eventually([&] {
    auto set = current_frame_set(slot(), "1").value();
    if (set) id = id_text(set->frame_set_id);
    return set.has_value();
  }));
  const std::string reply = call("get_live_point_cloud", fmt::format(
      R"({{"state":null,"request":{{"sessionId":"1","frameSetId":"{}","decimation":1,"minimumDepthMm":0,)"
      R"("maximumDepthMm":0}}}})", id));
  EXPECT_THAT(reply, HasCode("POINT_CLOUD_UNAVAILABLE"));
  EXPECT_THAT(reply, testing::HasSubstr("\"retryable\":false"));
}

}  // namespace
}  // namespace live
