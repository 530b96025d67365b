// The chessboard check and the panes end to end: the real station on the
// simulated arm, its camera link over a live session that shows an 8x6
// board rendered through the synthetic fisheye rig, encoded as JPEG.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <opencv2/core/utility.hpp>

#include "app/station/ipc/camera_commands.h"
#include "app/station/live_camera/session_camera_link.h"
#include "app/station/live_camera/tests/feed_fixture.h"
#include "app/station/source/stub_source.h"
#include "app/station/source/tests/sim_station_fixture.h"
#include "calib/opencv_detect.h"
#include "calib/testing/encode_jpeg.h"
#include "calib/testing/jpeg_claim.h"
#include "calib/testing/synthetic_rig.h"
#include "tests/support/peak_memory.h"

namespace station {
namespace {

using namespace std::chrono_literals;
namespace rig = calib::testing;

// OpenCV's TBB pool is built without the thread sanitizer's instrumentation
// and reports its own start-up as races; the races these tests look for are
// ours, so OpenCV runs on each calling thread.
const bool kOpenCvOnCallingThreads = [] {
  cv::setNumThreads(0);
  return true;
}();

struct BoardPicture {
  std::vector<std::uint8_t> jpeg;
  std::vector<calib::Point2> truth;
};

const BoardPicture& board_picture() {
  static const BoardPicture picture = [] {
    const auto camera = rig::reference_rig(640, 400);
    const rig::BoardSpec board{.cols = 8, .rows = 6, .spacing = 30, .border_squares = 1.5};
    rig::RenderOptions options;
    options.supersample = 8;
    const auto view =
        rig::render_view(camera.left, camera.width, camera.height, rig::frontal_pose(board, 650), board, options);
    return BoardPicture{rig::encode_jpeg_gray(view.image, 95), view.corners};
  }();
  return picture;
}

// Depth, then the board in the left eye and a blank right eye.
std::vector<live::FrameSetMember> board_members(std::uint64_t timestamp_us) {
  using testing::member;
  return {member(live::kDepthStream, 1, {0xB0, 0x04, 0x14, 0x05}, timestamp_us),
          member(live::kLeftIrStream, 2, board_picture().jpeg, timestamp_us, 640, 400, 640, 1),
          member(live::kRightIrStream, 2, testing::kTinyJpeg, timestamp_us, 640, 400, 640, 1)};
}

class StationCameraCheck : public testing::SimStation {
 protected:
  testing::FeedRig feed;
  std::shared_ptr<CameraLink> link = std::make_shared<SessionCameraLink>(feed.feed, 500ms);
};

TEST_F(StationCameraCheck, TheRealStationFindsTheBoardThroughItsLink) {
  ASSERT_FALSE(board_picture().jpeg.empty());
  testing::publish(*feed.install(3), 21, board_members(500));
  auto station = open({}, link);
  ASSERT_TRUE(station);
  EXPECT_EQ(station->camera_link(), link);

  auto answer = run_detect_station_chessboard(*station, "8x6");
  ASSERT_TRUE(answer) << answer.error().dump();
  const base::json::Value& reply = *answer;

  // Exactly what the engine finds in the same bytes, in its order.
  auto grey = calib::decode_grayscale_image(board_picture().jpeg);
  ASSERT_TRUE(grey);
  auto board = calib::detect_chessboard_opencv(*grey, 8, 6);
  ASSERT_TRUE(board);
  ASSERT_EQ(reply["corners"].size(), 48u);
  double min_x = 1e9, min_y = 1e9, max_x = -1e9, max_y = -1e9;
  for (std::size_t i = 0; i < 48; ++i) {
    const double x = reply["corners"][i][0].get<double>();
    const double y = reply["corners"][i][1].get<double>();
    EXPECT_EQ(x, board->corners[i].x) << i;
    EXPECT_EQ(y, board->corners[i].y) << i;
    min_x = std::min(min_x, x), max_x = std::max(max_x, x), min_y = std::min(min_y, y), max_y = std::max(max_y, y);
  }
  // The true corners in board order, or turned half round (the detector's
  // own numbering choice), within a pixel.
  const auto& truth = board_picture().truth;
  double forward = 0, reversed = 0;
  for (std::size_t i = 0; i < 48; ++i) {
    forward = std::max(forward, std::hypot(board->corners[i].x - truth[i].x, board->corners[i].y - truth[i].y));
    reversed = std::max(reversed,
                        std::hypot(board->corners[i].x - truth[47 - i].x, board->corners[i].y - truth[47 - i].y));
  }
  EXPECT_LT(std::min(forward, reversed), 1.0);

  EXPECT_EQ(reply["center"][0].get<double>(), (min_x + max_x) / 2);
  EXPECT_EQ(reply["center"][1].get<double>(), (min_y + max_y) / 2);
  EXPECT_EQ(reply["margin_px"].get<double>(), std::min({min_x, min_y, 640 - max_x, 400 - max_y}));
  EXPECT_GT(reply["margin_px"].get<double>(), 20);
  EXPECT_EQ(reply["image"].dump(), R"({"height":400,"width":640})");
  EXPECT_EQ(reply["pattern"].dump(), R"({"cols":8,"rows":6})");
  EXPECT_EQ(reply["ok"], true);

  // The station serves its panes from the same link.
  auto left = run_station_frame(*station, "left.jpg");
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(*left, board_picture().jpeg);
}

// A few hundred bytes of arithmetic-coded JPEG can claim a flat 13377x13377
// colour picture. In a 640x400 stream such a frame went to the decoder
// (537 MB of samples, seconds) and then to OpenCV's detection, which grew
// past 9 GiB. It is refused before anything decodes it; a frame of the
// stream's size still finds its board.
TEST_F(StationCameraCheck, AFrameLargerThanItsStreamIsRefusedBeforeItIsDecoded) {
  const auto lie = calib::testing::claiming(
      calib::testing::encode_jpeg_rgb(std::vector<std::uint8_t>(16 * 16 * 3, 120), 16, 16),
      {.width = 13377, .height = 13377, .frame = 0xc9});
  auto session = feed.install(3);
  auto station = open({}, link);
  ASSERT_TRUE(station);
  auto members = board_members(500);
  members[1].payload = lie;
  testing::publish(*session, 21, members);
  // Refused by the link, through which every path that decodes station
  // frames gets them; handed on, the check below would run for minutes.
  auto frame = link->frame(StationPane::Left);
  ASSERT_FALSE(frame) << "the link handed on a " << lie.size()
                      << "-byte frame claiming 13377x13377 from a 640x400 stream";

  StationAnswer answer;
  const long growth = lq::testing::peak_growth_kib([&] { answer = run_detect_station_chessboard(*station, "8x6"); });
  std::printf("%zu-byte frame claiming 13377x13377: peak memory +%ld KiB\n", lie.size(), growth);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().dump(),
            R"({"code":"chessboard_frame_unavailable","error":"left eye frame grab failed: left eye pane unavailable: )"
            R"(the JPEG frame header says 13377x13377 but the stream is 640x400; not handing on a picture of another )"
            R"(size than its stream","ok":false})");
  EXPECT_LT(growth, 64 * 1024);

  testing::publish(*session, 22, board_members(600));
  auto honest = run_detect_station_chessboard(*station, "8x6");
  ASSERT_TRUE(honest) << honest.error().dump();
  EXPECT_EQ((*honest)["corners"].size(), 48u);
}

TEST_F(StationCameraCheck, AStationOpenedWithoutALinkHasNoCamera) {
  auto station = open();
  ASSERT_TRUE(station);
  auto answer = run_detect_station_chessboard(*station, std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().dump(),
            R"({"code":"station_no_camera","error":"the current station source has no camera link: cannot find a )"
            R"(chessboard","ok":false})");
}

// Several camera commands at once while the session publishes: every call
// ends with a picture or a clean error, and the feed never holds the
// session's locks across a wait.
TEST(StationCameraConcurrency, CommandsRunTogetherWhileTheSessionPublishes) {
  auto slot = std::make_shared<live::LiveSessionSlot>();
  auto session = live::install_test_session(*slot, 8);
  testing::Console console;
  auto feed = std::make_shared<LiveSessionFeed>(slot, base::system_clock(), console.file());
  StubSource source(std::make_shared<SessionCameraLink>(feed, 2s));

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> published{0};
  std::jthread publisher([&] {
    for (std::uint64_t id = 1; !stop; ++id) {
      testing::publish(*session, id, board_members(id % 3 == 0 ? 0 : 1000 * id));
      published = id;
      published.notify_all();
      std::this_thread::sleep_for(1ms);
    }
  });
  // The commands run while the session publishes, so they start after its
  // first set: that one waits for the board's picture, which a sanitizer
  // build on a loaded machine renders for longer than the link's time-out.
  published.wait(0);
  std::atomic<int> boards{0}, panes{0};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        if (t % 2 == 0) {
          auto answer = run_detect_station_chessboard(source, "8x6");
          if (answer && (*answer)["corners"].size() == 48) ++boards;
        } else {
          auto depth = run_station_frame(source, "depth");
          auto left = run_station_frame(source, "left");
          if (depth && left) ++panes;
        }
      }
    });
  }
  callers.clear();
  auto pair = source.camera_link()->stereo_pair();
  stop = true;
  publisher.join();
  EXPECT_EQ(boards.load(), 6);
  EXPECT_EQ(panes.load(), 6);
  EXPECT_TRUE(pair) << pair.error().message();
}

}  // namespace
}  // namespace station
