// The session link over a scripted feed: pairs must come from one frame set
// and one instant, and every failure is the left eye's frame_unavailable.

#include "app/station/live_camera/session_camera_link.h"

#include <gtest/gtest.h>

#include "calib/testing/encode_jpeg.h"
#include "calib/testing/jpeg_claim.h"

namespace station {
namespace {

using namespace std::chrono_literals;

// A four-byte payload that the accepted case hands back unchanged in both eyes. The shorter
// payloads in later cases are refused as incomplete frames.
const std::vector<std::uint8_t> kJpeg = {0xFF, 0xD8, 0xFF, 0xD9};

PaneFrame eye(std::string set, std::uint64_t timestamp, std::vector<std::uint8_t> payload = kJpeg,
              std::uint32_t width = 0, std::uint32_t height = 0) {
  // Width and height default to 0; only the size cases give a stream size, 640x400.
  return PaneFrame{.payload = std::move(payload),
                   .frame_set_id = std::move(set),
                   .timestamp_us = timestamp,
                   .width = width,
                   .height = height};
}

// A few hundred bytes that claim a 13377x13377 colour picture.
const std::vector<std::uint8_t>& claiming_a_huge_picture() {
  // Static so the small JPEG is encoded once and shared by both size cases. A flat 16x16 picture
  // is encoded, but its header claims 13377x13377.
  static const auto lie = calib::testing::claiming(
      calib::testing::encode_jpeg_rgb(std::vector<std::uint8_t>(16 * 16 * 3, 120), 16, 16),
      {.width = 13377, .height = 13377, .frame = 0xc9});
  return lie;
}

// Records each timeout and each set id it is told to avoid. It answers wait_pair with the scripted
// pair and fails every single-pane request with "no pane".
class ScriptedFeed final : public LiveFeed {
 public:
  // Starts as a failure, so an unscripted feed gives an unavailable pair.
  PanePairResult pair = std::unexpected(std::string("nothing yet"));
  std::vector<FeedDuration> waits;
  std::vector<std::optional<std::string>> other_than;

  PaneResult pane(StationPane, FeedDuration timeout) override {
    // Single-pane and pair waits share this list, so tests can check that one link call waits
    // exactly once.
    waits.push_back(timeout);
    return std::unexpected(std::string("no pane"));
  }
  PanePairResult wait_pair(FeedDuration timeout, const std::optional<std::string>& previous) override {
    waits.push_back(timeout);
    other_than.push_back(previous);
    return pair;
  }
  // The pane is always running, so the last test expects no reason, even though not_running_reason
  // would give one.
  bool is_running(StationPane) override { return true; }
  std::optional<std::string> not_running_reason(StationPane) override { return "never asked"; }
  std::string describe() override { return "scripted"; }
};

TEST(SessionCameraLink, StereoPairsComeFromOneFrameSetAndOneInstant) {
  struct Case {
    PanePairResult pair;
    std::string error;  // empty: accepted
  };
  // Set mismatch is tested apart from timestamp mismatch. When both eyes are bad (2 bytes left, 1
  // byte right), only the left is reported.
  const std::vector<Case> cases = {
      {std::pair(eye("8", 40), eye("8", 40)), ""},
      {std::unexpected(std::string("no pair today")), "left eye pane unavailable: no pair today"},
      {std::pair(eye("8", 40), eye("9", 40)),
       "left eye pane unavailable: left and right are not from the same frame set (8 vs 9): calibration needs a pair "
       "from one instant"},
      {std::pair(eye("8", 40), eye("8", 41)),
       "left eye pane unavailable: left and right timestamps differ (left 40 \u00b5s vs right 41 \u00b5s): the device "
       "feeds one pre-GDC pairto both eyes under the same PTS, so different timestamps mean the pair is not from one "
       "instant"},
      {std::pair(eye("8", 40, {0xFF, 0xD8}), eye("8", 40, {0xFF})),
       "left eye pane unavailable: what came back is not a whole JPEG frame (2 bytes, missing SOI/EOI); not handing "
       "it to the page as an image"},
      {std::pair(eye("8", 40), eye("8", 40, {0xFF})),
       "right eye pane unavailable: what came back is not a whole JPEG frame (1 bytes, missing SOI/EOI); not handing "
       "it to the page as an image"},
      // A run decodes both eyes of each pair it grabs.
      {std::pair(eye("8", 40, claiming_a_huge_picture(), 640, 400), eye("8", 40)),
       "left eye pane unavailable: the JPEG frame header says 13377x13377 but the stream is 640x400; not handing on "
       "a picture of another size than its stream"},
      {std::pair(eye("8", 40), eye("8", 40, claiming_a_huge_picture(), 640, 400)),
       "right eye pane unavailable: the JPEG frame header says 13377x13377 but the stream is 640x400; not handing on "
       "a picture of another size than its stream"},
  };
  for (const Case& c : cases) {
    // A fresh feed and link per case keep recorded waits and set ids from carrying over.
    auto feed = std::make_shared<ScriptedFeed>();
    feed->pair = c.pair;
    SessionCameraLink link(feed, 500ms);
    auto pair = link.stereo_pair();
    EXPECT_EQ(feed->waits, std::vector<FeedDuration>{500ms});
    if (c.error.empty()) {
      ASSERT_TRUE(pair) << pair.error().message();
      // Accepted eyes come back as Image variants holding the payload bytes.
      EXPECT_EQ(std::get<station_frame::Image>(pair->first).bytes, kJpeg);
      EXPECT_EQ(std::get<station_frame::Image>(pair->second).bytes, kJpeg);
      continue;
    }
    ASSERT_FALSE(pair) << c.error;
    // Every refusal, a right-eye one too, carries the code frame_unavailable.
    EXPECT_EQ(pair.error().code(), "frame_unavailable");
    EXPECT_EQ(pair.error().message(), c.error);
  }
}

// A run's stillness check compares two grabs: a stalled camera must not
// answer the same frame set twice. Each pair asks for another set than the
// last one handed out; a refused pair does not count.
TEST(SessionCameraLink, EachPairAsksForAnotherSetThanTheLastHandedOut) {
  auto feed = std::make_shared<ScriptedFeed>();
  SessionCameraLink link(feed, 500ms);
  feed->pair = std::pair(eye("8", 40), eye("8", 40));
  ASSERT_TRUE(link.stereo_pair());
  feed->pair = std::pair(eye("9", 41), eye("9", 42));
  // Set "9" is refused for its timestamps (41 vs 42), so the next call still avoids "8", the last
  // set handed out.
  ASSERT_FALSE(link.stereo_pair());
  feed->pair = std::pair(eye("10", 43), eye("10", 43));
  ASSERT_TRUE(link.stereo_pair());
  // The feed returns "10" again and the link accepts it. Avoiding a repeated set is left to the
  // feed, which is asked for "other than 10".
  ASSERT_TRUE(link.stereo_pair());
  EXPECT_EQ(feed->other_than, (std::vector<std::optional<std::string>>{std::nullopt, "8", "8", "10"}));
}

TEST(SessionCameraLink, APaneFailureIsThatPanesError) {
  auto feed = std::make_shared<ScriptedFeed>();
  SessionCameraLink link(feed, 250ms);
  // The pane's name prefixes the feed's error, and one wait uses the link's 250 ms.
  EXPECT_EQ(link.frame(StationPane::Depth).error().message(), "depth pane unavailable: no pane");
  EXPECT_EQ(feed->waits, std::vector<FeedDuration>{250ms});
  EXPECT_EQ(link.status(StationPane::Left).reason, std::nullopt);
  EXPECT_EQ(link.unavailable_reason(StationPane::Left), std::nullopt);
  EXPECT_EQ(link.describe(), "scripted");
}

}  // namespace
}  // namespace station
