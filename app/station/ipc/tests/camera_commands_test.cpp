// The two camera commands over sources that answer as told: pane names, the
// KVZD payload, the payload kind check, the pattern reader and every
// failure of the chessboard check.

#include "app/station/ipc/camera_commands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "app/station/ipc/chessboard_detection.h"
#include "app/station/ipc/chessboard_pattern.h"
#include "app/station/ipc/reply.h"
#include "app/station/live_camera/session_camera_link.h"
#include "app/station/source/stub_source.h"
#include "calib/testing/encode_jpeg.h"
#include "calib/testing/synthetic_rig.h"

namespace station {
namespace {

using namespace std::chrono_literals;
using station_frame::DepthMap;
using station_frame::Image;

// The FF D8 FF start passes payload_kind's JPEG test. The chessboard check expects these bytes to
// fail decoding, so they stand as an undecodable picture there.
const std::vector<std::uint8_t> kJpeg = {0xFF, 0xD8, 0xFF, 0xD9};

// Answers each pane with what the test put there.
class PaneLink final : public CameraLink {
 public:
  // A pane with no entry answers pane_unavailable_error with "nothing here".
  std::map<StationPane, std::expected<StationFrame, CameraLinkError>> frames;
  // Every pane requested, in order, so a test can prove which grabs happened, including none.
  std::vector<StationPane> asked;

  std::expected<StationFrame, CameraLinkError> frame(StationPane pane) override {
    asked.push_back(pane);
    const auto found = frames.find(pane);
    if (found == frames.end()) return std::unexpected(pane_unavailable_error(pane, "nothing here"));
    // Returns a copy, so the same entry can be asked for more than once.
    return found->second;
  }
  std::expected<std::pair<StationFrame, StationFrame>, CameraLinkError> stereo_pair() override {
    return std::unexpected(pane_unavailable_error(StationPane::Left, "no pair"));
  }
  bool is_live(StationPane) override { return true; }
  std::optional<std::string> unavailable_reason(StationPane) override { return std::nullopt; }
  CameraStatus status(StationPane) override { return {true, std::nullopt}; }
  std::string describe() override { return "panes"; }
};

// The link is shared between the test and the source, so the test keeps a handle for reading
// asked. It is declared first, so it exists before the source is built from it.
struct Sources {
  std::shared_ptr<PaneLink> link = std::make_shared<PaneLink>();
  StubSource source{link};
};

// The compact dump writes keys in byte order, which the expected strings below follow.
std::string error_json(const CameraLinkError& error) { return base::json::dump_compact(error_reply_json(error)); }

TEST(StationFrame, PaneNamesAreExactWithAnOptionalJpgEnding) {
  Sources s;
  s.link->frames.emplace(StationPane::Left, Image{kJpeg});
  s.link->frames.emplace(StationPane::Right, Image{kJpeg});
  for (const char* name : {"left", "left.jpg", "right.jpg"}) {
    auto bytes = run_station_frame(s.source, name);
    ASSERT_TRUE(bytes) << name << ": " << bytes.error().message();
    EXPECT_EQ(*bytes, kJpeg);
  }
  // Each pair gives the name sent and the text the message quotes, that is the name after one
  // ".jpg" is stripped: ".jpg" quotes an empty name.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"LEFT", "LEFT"}, {"left.png", "left.png"}, {"depth.jpg.jpg", "depth.jpg"}, {"", ""}, {".jpg", ""}};
  for (const auto& [name, quoted] : refused) {
    auto bytes = run_station_frame(s.source, name);
    ASSERT_FALSE(bytes) << name;
    EXPECT_EQ(error_json(bytes.error()), R"j({"code":"unknown_pane","error":"unknown pane \")j" + quoted +
                                             R"j(\"; only left, right, and depth are available","ok":false})j");
  }
  // Refused names never reach the link: only the three accepted names asked for a pane.
  EXPECT_EQ(s.link->asked, (std::vector{StationPane::Left, StationPane::Left, StationPane::Right}));
}

TEST(StationFrame, DepthIsAKvzdPayload) {
  // A padded depth member through the session link: three samples a row,
  // eight bytes a row, repacked, then written field by field.
  struct OneDepthFeed final : LiveFeed {
    PaneResult pane(StationPane, FeedDuration) override {
      // Each row holds three little-endian 16-bit samples plus two padding bytes (AA AA, then BB
      // BB) to fill the stride of 8. The golden below shows the padding dropped and the range set
      // to 1200..1400.
      return PaneFrame{.payload = {0xB0, 0x04, 0x14, 0x05, 0x78, 0x05, 0xAA, 0xAA,  //
                                   0x00, 0x00, 0xFF, 0xFF, 0xE2, 0x04, 0xBB, 0xBB},
                       .frame_set_id = "5",
                       .width = 3,
                       .height = 2,
                       .stride = 8,
                       .format = PaneFormat::Depth16Le};
    }
    PanePairResult wait_pair(FeedDuration, const std::optional<std::string>&) override {
      return std::unexpected(std::string("none"));
    }
    bool is_running(StationPane) override { return true; }
    std::optional<std::string> not_running_reason(StationPane) override { return std::nullopt; }
    std::string describe() override { return "one depth"; }
  };
  StubSource source(std::make_shared<SessionCameraLink>(std::make_shared<OneDepthFeed>(), 500ms));
  auto bytes = run_station_frame(source, "depth");
  ASSERT_TRUE(bytes) << bytes.error().message();
  // The golden is 29 bytes: the 17-byte header, then six two-byte samples in row order.
  const std::vector<std::uint8_t> golden = {
      'K',  'V',  'Z',  'D',                    // tag
      0x03, 0x00, 0x00, 0x00,                   // width 3
      0x02, 0x00, 0x00, 0x00,                   // height 2
      0xB0, 0x04,                               // range minimum 1200
      0x78, 0x05,                               // range maximum 1400
      0x00,                                     // reserved
      0xB0, 0x04, 0x14, 0x05, 0x78, 0x05,       // 1200 1300 1400
      0x00, 0x00, 0xFF, 0xFF, 0xE2, 0x04};      // 0 65535 1250
  EXPECT_EQ(*bytes, golden);
}

TEST(StationFrame, ABadDepthMapOrTheWrongKindOfPayloadIsRefused) {
  struct Case {
    std::string pane;
    StationFrame frame;
    std::string reply;
  };
  // good is a valid 2x1 map. Each variant breaks one rule: equal range ends, minimum above
  // maximum, one sample short, zero height.
  const DepthMap good{.samples = {1200, 1300}, .width = 2, .height = 1, .range_min = 1200, .range_max = 1300};
  DepthMap flat = good;
  flat.range_max = 1200;
  DepthMap inverted = good;
  inverted.range_min = 1301;
  DepthMap short_map = good;
  short_map.samples.pop_back();
  DepthMap empty = good;
  empty.height = 0;
  // Internal failures carry the "bridge internal error: " prefix and no detail. Kind mismatches
  // carry a detail naming the kind found, and left and right are shown as "left eye" and "right
  // eye".
  const std::vector<Case> cases = {
      {"depth", flat,
       R"j({"code":"internal","error":"bridge internal error: invalid depth display range (1200..1200 mm): maximum )j"
       R"j(display distance must be greater than minimum distance","ok":false})j"},
      {"depth", inverted,
       R"j({"code":"internal","error":"bridge internal error: invalid depth display range (1301..1300 mm): maximum )j"
       R"j(display distance must be greater than minimum distance","ok":false})j"},
      {"depth", short_map,
       R"j({"code":"internal","error":"bridge internal error: depth frame size mismatch: 2x1 needs 2 millimetre )j"
       R"j(values but got 1","ok":false})j"},
      {"depth", empty, R"j({"code":"internal","error":"bridge internal error: depth frame size is 0","ok":false})j"},
      {"depth", Image{kJpeg},
       R"j({"code":"frame_unavailable","detail":"magic number identified as jpeg","error":"depth pane unavailable: )j"
       R"j(this frame is not valid depth data (the source may be faulty)","ok":false})j"},
      {"left", good,
       R"j({"code":"frame_unavailable","detail":"magic number identified as depth","error":"left eye pane )j"
       R"j(unavailable: this frame is not valid JPEG data (the source may be faulty)","ok":false})j"},
      {"right", Image{{0x89, 'P', 'N', 'G'}},
       R"j({"code":"frame_unavailable","detail":"magic number identified as unknown","error":"right eye pane )j"
       R"j(unavailable: this frame is not valid JPEG data (the source may be faulty)","ok":false})j"},
      {"left", Image{{0xFF, 0xD8}},
       R"j({"code":"frame_unavailable","detail":"magic number identified as unknown","error":"left eye pane )j"
       R"j(unavailable: this frame is not valid JPEG data (the source may be faulty)","ok":false})j"},
  };
  for (const Case& c : cases) {
    Sources s;
    // The pane name maps to the StationPane whose frame the link will answer with.
    s.link->frames.emplace(c.pane == "depth" ? StationPane::Depth : c.pane == "left" ? StationPane::Left
                                                                                     : StationPane::Right,
                           c.frame);
    auto bytes = run_station_frame(s.source, c.pane);
    ASSERT_FALSE(bytes) << c.reply;
    EXPECT_EQ(error_json(bytes.error()), c.reply);
  }

  // With no frames stored, the link's own unavailable error passes through as it is, with no
  // detail key.
  Sources none;
  auto bytes = run_station_frame(none.source, "right");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(error_json(bytes.error()),
            R"j({"code":"frame_unavailable","error":"right eye pane unavailable: nothing here","ok":false})j");
}

TEST(ChessboardPattern, ReaderTable) {
  struct Case {
    std::string text;
    // A cols of 0 marks a case the reader must refuse.
    std::uint32_t cols = 0, rows = 0;  // 0: refused
    std::string error;
  };
  const auto columns = [](std::string t) { return "the column count in chessboard pattern \"" + t + "\" is not an integer"; };
  const auto rows = [](std::string t) { return "the row count in chessboard pattern \"" + t + "\" is not an integer"; };
  // The results show the checks in this order: the text splits on one lower-case x, then the
  // columns must read as an integer, then the rows, then both must be at least 2, then at most 64.
  // "99999x1" hits the minimum rule rather than the maximum. A value too large for 64 bits reads
  // as not an integer, while 18446744073709551615 reads as a number and is refused as too large.
  const std::vector<Case> cases = {
      {"8x6", 8, 6, ""},
      {"+8x6", 8, 6, ""},
      {"08x06", 8, 6, ""},
      {"2x64", 2, 64, ""},
      {"64x+2", 64, 2, ""},
      {"8X6", 0, 0, "bad chessboard pattern \"8X6\": write it as 8x6 (inner corner columns x rows)"},
      {"", 0, 0, "bad chessboard pattern \"\": write it as 8x6 (inner corner columns x rows)"},
      {"8 x 6", 0, 0, columns("8 x 6")},
      {"x6", 0, 0, columns("x6")},
      {"+x6", 0, 0, columns("+x6")},
      {"-8x6", 0, 0, columns("-8x6")},
      {"8x", 0, 0, rows("8x")},
      {"8x-6", 0, 0, rows("8x-6")},
      {"8x6x2", 0, 0, rows("8x6x2")},
      {"8x6 ", 0, 0, rows("8x6 ")},
      {"18446744073709551616x6", 0, 0, columns("18446744073709551616x6")},
      {"8x18446744073709551616", 0, 0, rows("8x18446744073709551616")},
      {"1x6", 0, 0,
       "invalid chessboard pattern \"1x6\": Invalid board pattern: inner corners must be at least 2 columns \u00d7 2 "
       "rows, got 1 \u00d7 6"},
      {"99999x1", 0, 0,
       "invalid chessboard pattern \"99999x1\": Invalid board pattern: inner corners must be at least 2 columns "
       "\u00d7 2 rows, got 99999 \u00d7 1"},
      {"65x6", 0, 0,
       "invalid chessboard pattern \"65x6\": inner corners must be at most 64 columns \u00d7 64 rows, got 65 \u00d7 6"},
      {"99999x6", 0, 0,
       "invalid chessboard pattern \"99999x6\": inner corners must be at most 64 columns \u00d7 64 rows, got 99999 "
       "\u00d7 6"},
      // Eight columns once narrowed to 32 bits: refused before that.
      {"4294967304x6", 0, 0,
       "invalid chessboard pattern \"4294967304x6\": inner corners must be at most 64 columns \u00d7 64 rows, got "
       "4294967304 \u00d7 6"},
      {"18446744073709551615x6", 0, 0,
       "invalid chessboard pattern \"18446744073709551615x6\": inner corners must be at most 64 columns \u00d7 64 "
       "rows, got 18446744073709551615 \u00d7 6"},
  };
  for (const Case& c : cases) {
    auto pattern = parse_chessboard_pattern(c.text);
    if (c.cols == 0) {
      ASSERT_FALSE(pattern) << c.text;
      EXPECT_EQ(pattern.error(), c.error);
      // The command answers the same text with invalid_pattern, no detail.
      Sources s;
      // The source's link holds no frames, so any grab would be recorded in asked.
      auto answer = run_detect_station_chessboard(s.source, c.text);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), (base::json::Value{{"code", "invalid_pattern"}, {"error", c.error}, {"ok", false}}));
      // This proves the pattern is checked before any picture is grabbed.
      EXPECT_TRUE(s.link->asked.empty()) << "a bad pattern grabs no picture";
      continue;
    }
    ASSERT_TRUE(pattern) << c.text << ": " << pattern.error();
    EXPECT_EQ(pattern->cols, c.cols) << c.text;
    EXPECT_EQ(pattern->rows, c.rows) << c.text;
  }
}

base::json::Value refusal(std::string code, std::string error) {
  return {{"code", std::move(code)}, {"error", std::move(error)}, {"ok", false}};
}

TEST(ChessboardCheck, EachFailureHasItsCodeAndText) {
  // A flat grey 320x200 picture encodes into a valid JPEG but holds no board to find.
  const calib::GrayImage blank{320, 200, std::vector<std::uint8_t>(320 * 200, 128)};
  const std::vector<std::uint8_t> blank_jpeg = calib::testing::encode_jpeg_gray(blank);
  ASSERT_FALSE(blank_jpeg.empty());
  struct Case {
    const char* name;
    // nullopt leaves the link null, so the StubSource has no camera link at all.
    std::optional<std::expected<StationFrame, CameraLinkError>> left;  // none: no camera link at all
    std::string code;
    std::string error_start;
  };
  // Each case fails at a different stage: no link, grab failure, a depth frame, a failed decode,
  // no board found.
  const std::vector<Case> cases = {
      {"no link", std::nullopt, "station_no_camera",
       "the current station source has no camera link: cannot find a chessboard"},
      {"no picture",
       std::unexpected(CameraLinkError::coded("left eye pane unavailable: gone", kFrameUnavailable, "why")),
       "chessboard_frame_unavailable", "left eye frame grab failed: left eye pane unavailable: gone"},
      {"depth in the left eye", StationFrame(DepthMap{.samples = {1}, .width = 1, .height = 1}),
       "chessboard_frame_unavailable", "the left eye returned a depth frame; chessboard detection needs a full image"},
      {"undecodable", StationFrame(Image{kJpeg}), "chessboard_decode_failed", "left eye decode failed: "},
      {"no board", StationFrame(Image{blank_jpeg}), "chessboard_not_found",
       "chessboard detection on the left eye failed: Chessboard not detected: 8 \u00d7 6 inner corners, "},
  };
  for (const Case& c : cases) {
    std::shared_ptr<PaneLink> link;
    if (c.left) {
      link = std::make_shared<PaneLink>();
      link->frames.emplace(StationPane::Left, *c.left);
    }
    StubSource source(link);
    // With no pattern given, the expected text "8 × 6 inner corners" shows that the default is
    // 8x6.
    auto answer = run_detect_station_chessboard(source, std::nullopt);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error()["code"], c.code) << c.name;
    // Three keys means only code, error and ok: the "why" detail of the grab failure is not passed
    // on.
    EXPECT_EQ(answer.error().size(), 3u) << c.name << ": no detail is passed on";
    const std::string error = answer.error()["error"];
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.name << ": " << error;
    if (link) {
      // Even on failure, the left eye is asked for exactly once.
      EXPECT_EQ(link->asked, std::vector{StationPane::Left}) << c.name;
    }
  }
}

TEST(ChessboardCheck, TheAnswerCarriesFiniteBoundsAroundNaNCorners) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Non-finite coordinates are written null. A NaN coordinate leaves out only that half of its
  // point from the bounds, but the infinity still counts.
  const std::vector<calib::Point2> corners = {{100, 50}, {nan, 60}, {300, nan}, {200, 150}, {inf, 100}};
  auto answer = chessboard_detection({8, 6}, 640, 400, corners);
  ASSERT_TRUE(answer) << answer.error().dump();
  // The infinity is a value, so it is the largest x: the centre's x and
  // the margin (640 - inf) are not finite and written null.
  EXPECT_EQ(base::json::dump_compact(*answer),
            R"j({"center":[null,100.0],"corners":[[100.0,50.0],[null,60.0],[300.0,null],[200.0,150.0],[null,100.0]],)j"
            R"j("image":{"height":400,"width":640},"margin_px":null,"ok":true,"pattern":{"cols":8,"rows":6}})j");

  // Finite x values 100, 300 and 200 give a centre x of 200. That the 300 counts shows that the
  // finite half of (300, nan) is used. y values 50, 60 and 150 give (50+150)/2 = 100. The margin
  // is the smallest distance to an edge: min(100, 640-300, 50, 400-150) = 50.
  const std::vector<calib::Point2> finite = {{100, 50}, {nan, 60}, {300, nan}, {200, 150}};
  auto bounded = chessboard_detection({8, 6}, 640, 400, finite);
  ASSERT_TRUE(bounded);
  EXPECT_EQ((*bounded)["center"].dump(), "[200.0,100.0]");
  EXPECT_EQ((*bounded)["margin_px"].dump(), "50.0");

  // A detection that returns no corners is still refused, as chessboard_not_found.
  EXPECT_EQ(chessboard_detection({8, 6}, 640, 400, {}).error(),
            refusal("chessboard_not_found", "chessboard found but no corners were returned (internal error)"));
  // A zero image width is refused with the same code.
  EXPECT_EQ(chessboard_detection({8, 6}, 0, 400, finite).error()["code"], "chessboard_not_found");
}

}  // namespace
}  // namespace station
