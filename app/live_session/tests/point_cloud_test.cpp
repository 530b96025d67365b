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
#include "app/point_cloud/tests/three_ply_reader.h"
#include "app/shell/frame_request.h"
#include "app/shell/tests/contract_check.h"

namespace live {
namespace {

namespace fs = std::filesystem;

// Reads `size` bytes at `at` as a little-endian unsigned value. The loop starts at the highest
// byte and shifts left 8 bits per step, so bytes 0x88, 0x77 at `at` and `at + 1` give 0x7788.
// There is no bounds check, so callers assert the buffer size first.
std::uint64_t read_le(const Bytes& bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[at + i];
  return value;
}

// An empty cloud encodes to the 32-byte header alone: "KVZP" at offset 0 and zero in the 4-byte
// values at 16 and 20. Two points add 24 bytes, so 12 per point. With them, offset 4 reads 1,
// offset 6 reads the header size 32, offset 8 holds the 64-bit value passed second, 16 the point
// count 2, 20 reads 1 (one of the two points has a NaN x), 24 the third argument 4, and 28 the
// stride 12.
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
  // Offset 40 is the 32-byte header plus 8 bytes, which is the third float of the first point, so
  // it must hold z = 3.
  std::memcpy(&z, two.data() + 40, 4);
  EXPECT_EQ(z, 3.0f);
}

class CloudOnSimulatedCamera : public LiveOnSimulatedCamera {
 protected:
  // Starts from the lossless camera and switches to the box scene with holes. The counts below
  // rely on this scene: a box at 0.6 m, background further away, and two 8 × 8 holes.
  static kvz::sim::CameraConfig box_camera() {
    auto config = lossless_camera();
    config.depth_scene.shape = kvz::sim::DepthScene::Shape::box;
    config.depth_scene.holes = true;
    return config;
  }
  CloudOnSimulatedCamera() : LiveOnSimulatedCamera(box_camera()) {}

  // Always asks session "1" through the fixture's slot. Minimum and maximum of 0 are what the
  // tests pass when no clip is wanted.
  std::expected<LivePointCloud, LiveSessionError> cloud(const std::string& id, std::uint32_t decimation,
                                                        std::uint32_t minimum = 0, std::uint32_t maximum = 0) {
    return live_point_cloud(slot(), PointCloudRequest{"1", id, decimation, minimum, maximum});
  }
};

TEST_F(CloudOnSimulatedCamera, PointsFollowTheSceneAndTheRequest) {
  ASSERT_EQ(start(depth_request()), "json \"1\"");
  const std::string id = frozen_frame_set();
  const auto full = cloud(id, 1).value();
  // 640 × 400 less the two 8 × 8 holes and the ten pixels that carry the
  // camera's 20-byte sync trailer.
  EXPECT_EQ(full.points.size(), 640u * 400u - 128u - 10u);
  // A point within 1 mm of 0.6 m counts as box and anything beyond counts as background. The sum
  // matching the total shows that no point lies nearer than the box.
  std::size_t box = 0, background = 0;
  for (const Point& p : full.points) {
    box += std::abs(p.z - 0.6f) < 1e-3f;
    background += p.z > 0.6f + 1e-3f;
  }
  EXPECT_GT(box, 0u);
  EXPECT_EQ(box + background, full.points.size());
  // Decimation 2 keeps at most every other column and row, so the result can hold at most 320 ×
  // 200 points.
  const auto halves = cloud(id, 2).value();
  EXPECT_LE(halves.points.size(), 320u * 200u);
  // A minimum of 601 mm drops the box at 600 mm and keeps the background. Minimum = maximum = 600
  // keeps exactly the box, so both clip bounds are inclusive millimetres.
  EXPECT_EQ(cloud(id, 1, 601).value().points.size(), background);
  EXPECT_EQ(cloud(id, 1, 600, 600).value().points.size(), box);
  // Decimation 3 maps to InvalidDecimation, and 0 is also a PointCloud error. A minimum above the
  // maximum is InvalidClipRange. An id with "0" prefixed is not the current frame set and reports
  // FrameSetReplaced.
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

  // The process id keeps parallel runs apart. The file is removed first so a leftover cannot turn
  // the first export into the refusal checked below.
  const fs::path out = fs::temp_directory_path() / ("lq-cloud-" + std::to_string(::getpid()) + ".ply");
  fs::remove(out);
  // The full-resolution export reports the same point count as the decimation-1 cloud above, in
  // metres, with the stated axes.
  const std::string reply = call("export_live_point_cloud", fmt::format(
      R"({{"state":null,"request":{{"sessionId":"1","frameSetId":"{}","decimation":1,"minimumDepthMm":0,)"
      R"("maximumDepthMm":0,"path":"{}"}}}})", id, out.string()));
  EXPECT_EQ(reply, fmt::format(R"(json {{"frameSetId":"{}","path":"{}","pointCount":{},"unit":"metres",)"
                               R"("coordinateSystem":"+X right, +Y down, +Z forward"}})",
                               id, out.string(), full.points.size()));
  // Exporting again to the now existing path fails, so an export never replaces a file that is
  // already there.
  EXPECT_THAT(call("export_live_point_cloud", fmt::format(
      R"({{"state":null,"request":{{"sessionId":"1","frameSetId":"{}","decimation":1,"minimumDepthMm":0,)"
      R"("maximumDepthMm":0,"path":"{}"}}}})", id, out.string())), HasCode("POINT_CLOUD_PROCESS_FAILED"));
  fs::remove(out);
}

// Every point where the box scene and the intrinsics (fx = fy = 400,
// cx = 320, cy = 200 at 640 × 400) put it, in pixel order: no point for a
// hole or for a pixel the decimation skips. The last row is left out: its
// end carries the camera's sync trailer.
TEST_F(CloudOnSimulatedCamera, PointsSitWhereTheIntrinsicsPutThem) {
  ASSERT_EQ(start(depth_request()), "json \"1\"");
  const std::string id = frozen_frame_set();
  for (std::uint32_t decimation : {1u, 2u}) {
    SCOPED_TRACE(decimation);
    std::vector<Point> expected;
    // `v + 1 < 400` stops before the last row, because its end holds the trailer pixels that this
    // model does not predict.
    for (std::uint32_t v = 0; v + 1 < 400; v += decimation) {
      for (std::uint32_t u = 0; u < 640; u += decimation) {
        // The holes are rows 0–7 at columns 0–7 and 632–639. For example, u = 632 gives u + 8 =
        // 640 and is skipped.
        if (v < 8 && (u < 8 || u + 8 >= 640)) continue;  // the two holes
        // The box covers columns 240–399 and rows 150–249.
        const bool box = u >= 240 && u < 400 && v >= 150 && v < 250;
        const float z = box ? 0.6f : 1.0f;
        // Pinhole back-projection x = (u − cx) / fx · z. For example, u = 0 at z = 1 gives x =
        // −320 / 400 = −0.8.
        expected.push_back({(static_cast<float>(u) - 320.0f) / 400.0f * z,
                            (static_cast<float>(v) - 200.0f) / 400.0f * z, z});
      }
    }
    const auto points = cloud(id, decimation).value().points;
    // Only the first expected.size() points are compared. The last row may add at most one row's
    // worth, 640 / decimation, minus its trailer pixels.
    ASSERT_GE(points.size(), expected.size());
    EXPECT_LE(points.size(), expected.size() + 640 / decimation);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_NEAR(points[i].x, expected[i].x, 1e-6f) << i;
      ASSERT_NEAR(points[i].y, expected[i].y, 1e-6f) << i;
      ASSERT_NEAR(points[i].z, expected[i].z, 1e-6f) << i;
    }
  }
}

// The session's cached SDK filter, and the decimation it was made for.
std::pair<const kvz_point_cloud_filter*, std::uint32_t> cached_filter(LiveSessionSlot& slot) {
  // Returns {nullptr, 0} when session "1" is gone or has no filter cached yet.
  auto session = current_live_session(slot, "1");
  if (!session) return {nullptr, 0};
  auto cache = (*session)->point_cloud_filter.lock();
  if (!cache) return {nullptr, 0};
  return {(*cache)->filter.get(), (*cache)->decimation};
}

// A new filter is made while the old one still lives, so a changed address
// means a new filter and an equal one the same filter.
TEST_F(CloudOnSimulatedCamera, TheFilterIsMadeOncePerDecimation) {
  ASSERT_EQ(start(depth_request()), "json \"1\"");
  const std::string id = frozen_frame_set();
  ASSERT_TRUE(cloud(id, 1).has_value());
  const auto first = cached_filter(slot());
  ASSERT_NE(first.first, nullptr);
  EXPECT_EQ(first.second, 1u);
  // A changed decimation builds a new filter, and asking again with 2 keeps the same one.
  ASSERT_TRUE(cloud(id, 2).has_value());
  const auto second = cached_filter(slot());
  EXPECT_NE(second.first, first.first);
  EXPECT_EQ(second.second, 2u);
  ASSERT_TRUE(cloud(id, 2).has_value());
  EXPECT_EQ(cached_filter(slot()), second);
  // The filter is made before the decimation is checked: 3 replaces it and
  // then fails; 0, which the SDK refuses, leaves the cache as it was.
  EXPECT_FALSE(cloud(id, 3).has_value());
  const auto third = cached_filter(slot());
  EXPECT_NE(third.first, second.first);
  EXPECT_EQ(third.second, 3u);
  EXPECT_FALSE(cloud(id, 0).has_value());
  EXPECT_EQ(cached_filter(slot()), third);

  // The scheme's failures carry the command's CommandError.
  for (const auto& [frame_set, decimation] : {std::pair{id, 3}, std::pair{"0" + id, 1}}) {
    const auto response = shell::serve_frame_request(
        *live_, fmt::format("kvzframe://localhost/1/pointcloud?frame={}&decimation={}&minimum=0&maximum=0",
                            frame_set, decimation));
    const std::string reply = call("get_live_point_cloud", fmt::format(
        R"({{"state":null,"request":{{"sessionId":"1","frameSetId":"{}","decimation":{},"minimumDepthMm":0,)"
        R"("maximumDepthMm":0}}}})", frame_set, decimation));
    EXPECT_NE(response.status, 200);
    EXPECT_EQ("reject " + std::string(response.body.begin(), response.body.end()), reply);
  }
}

TEST_F(CloudOnSimulatedCamera, ExportRepliesFollowTheContractAndThreeJsReadsTheFile) {
  ASSERT_EQ(start(depth_request()), "json \"1\"");
  const std::string id = frozen_frame_set();
  const auto points = cloud(id, 2, 0, 0).value().points;
  // A per-process directory, emptied first, so the file count checked at the end sees only this
  // test's files.
  const fs::path dir = fs::temp_directory_path() / ("lq-cloud-export-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The path goes through JSON serialisation so that characters such as the NUL byte below are
  // escaped inside the request.
  const auto export_to = [&](const std::string& frame_set, std::uint32_t decimation, const std::string& path) {
    return call("export_live_point_cloud",
                fmt::format(R"({{"state":null,"request":{{"sessionId":"1","frameSetId":"{}","decimation":{},)"
                            R"("minimumDepthMm":0,"maximumDepthMm":0,"path":{}}}}})",
                            frame_set, decimation, base::json::dump_compact(base::json::Value(path))));
  };
  const fs::path out = dir / "cloud.ply";
  const std::string written = export_to(id, 2, out.string());
  ASSERT_TRUE(written.starts_with("json ")) << written;
  // The three.js reader reports the vertex count and a position attribute only, and its points
  // must match the decimation-2 cloud.
  const auto reading = testing_ply::read_with_three(out);
  EXPECT_EQ(reading.report, fmt::format("{{\"vertices\":{},\"attributes\":[\"position\"]}}\n", points.size()));
  testing_ply::expect_same_points(reading.points, points);

  { std::ofstream(dir / "free.ply.part") << "part"; }
  // Refused in turn: an existing target, a target whose part file exists, a path containing NUL,
  // decimation 3 and a stale frame set.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {export_to(id, 2, out.string()), "POINT_CLOUD_PROCESS_FAILED"},
      {export_to(id, 2, (dir / "free.ply").string()), "POINT_CLOUD_PROCESS_FAILED"},
      {export_to(id, 2, (dir / "a").string() + std::string(1, '\0') + ".ply"), "POINT_CLOUD_PROCESS_FAILED"},
      {export_to(id, 3, (dir / "three.ply").string()), "POINT_CLOUD_PROCESS_FAILED"},
      {export_to("0" + id, 2, (dir / "stale.ply").string()), "LIVE_FRAME_SET_REPLACED"},
  };
  // Strips the 5-character "json " and 7-character "reject " prefixes so that the bare bodies can
  // be checked against the command contract.
  std::vector<shell::testing_contract::ContractCase> cases{
      {"export_live_point_cloud", shell::JsonReply{written.substr(5)}}};
  for (const auto& [reply, code] : refusals) {
    EXPECT_THAT(reply, HasCode(code));
    if (reply.starts_with("reject ")) cases.push_back({"export_live_point_cloud", shell::RejectReply{reply.substr(7)}});
  }
  shell::testing_contract::expect_replies_follow_contract(cases);
  // Only our file and the part file that was there before.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  fs::remove_all(dir);
}

TEST_F(CloudOnSimulatedCamera, APseudoColourSessionHasNoCloud) {
  ASSERT_EQ(start(request(4, profile_index(4, 6), profile_index(2, 2), profile_index(3, 2))), "json \"1\"");
  std::string id;
  // Polls until the session publishes a frame set and captures its id, then asks for that set's
  // cloud. The reply must be POINT_CLOUD_UNAVAILABLE and not retryable.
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
