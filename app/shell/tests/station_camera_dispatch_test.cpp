// station_frame and detect_station_chessboard through the dispatcher: bytes
// or the station error object as the rejection, on the blocking pool, over
// the source current when the call starts.

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/shell/tests/dispatch_harness.h"
#include "app/station/source/tests/fake_sources.h"

namespace shell {
namespace {

using station::CameraLinkError;
using station::StationFrame;
using station::StationPane;
using station::testing::FakeLink;
using station::testing::RecordingSource;
using testing_dispatch::describe;
using testing_dispatch::Harness;
using testing_dispatch::only_reply;
using testing_dispatch::Replies;

// The not-running text as it stands inside a JSON string.
const std::string kNotRunning = [] {
  // dump() writes the text as a quoted, escaped JSON string. Dropping the first and last
  // characters removes the quotes, leaving the escaped text ready to splice into the expected
  // replies.
  const std::string quoted = base::json::Value(std::string(station::kLiveSessionNotRunning)).dump();
  return quoted.substr(1, quoted.size() - 2);
}();

// A source whose camera operations throw, as a broken body would.
class ThrowingCamera final : public RecordingSource {
 public:
  // A camera_link that throws. The chessboard test below reaches it before any frame is grabbed.
  std::shared_ptr<CameraLink> camera_link() const override { throw std::runtime_error("link exploded"); }
  std::expected<StationFrame, CameraLinkError> frame(StationPane) override {
    throw std::runtime_error("frame exploded");
  }
};

// The default harness source has no running session, so the left pane rejects with the station
// error. Pane names are case-sensitive. An installed stub answers with bytes from a pool thread,
// and a throwing body becomes a task-failed rejection carrying its message.
TEST(StationCameraDispatch, StationFrameAnswersBytesOrRejectsWithTheStationError) {
  Harness harness;
  EXPECT_EQ(only_reply(harness, "station_frame", R"({"pane":"left"})"),
            R"(reject {"code":"frame_unavailable","error":"left eye pane unavailable: )" + kNotRunning + R"(","ok":false})");
  // "LEFT" is not folded to "left"; it is refused as an unknown pane.
  EXPECT_EQ(only_reply(harness, "station_frame", R"({"pane":"LEFT"})"),
            R"(reject {"code":"unknown_pane","error":"unknown pane \"LEFT\"; only left, right, and depth are )"
            R"(available","ok":false})");

  auto link = std::make_shared<FakeLink>();
  // Only the right pane of the fake link is made available.
  link->right = true;
  harness.states->runtime->install_source(std::make_shared<station::StubSource>(link), "stub", std::nullopt);
  Replies replies;
  // "right.jpg" is accepted as the right pane.
  ASSERT_TRUE(harness.call("station_frame", R"({"pane":"right.jpg"})", replies));
  auto answers = replies.wait_for(1);
  ASSERT_EQ(answers.size(), 1u);
  // The fake link's frame is 4 bytes long.
  EXPECT_EQ(describe(answers[0].reply), "bytes 4");
  // The answer arrives on another thread, showing the call ran on the blocking pool.
  EXPECT_NE(answers[0].thread, std::this_thread::get_id());

  harness.states->runtime->install_source(std::make_shared<ThrowingCamera>(), "station", std::nullopt);
  // The exception's text is appended after the fixed task-failed wording.
  EXPECT_EQ(only_reply(harness, "station_frame", R"({"pane":"depth"})"),
            R"(reject {"code":"station_frame_task_failed","error":"station frame task failed (the blocking task )"
            R"(did not end normally): frame exploded","ok":false})");
}

TEST(StationCameraDispatch, TheChessboardCheckReadsThePatternOrTheDefault) {
  Harness harness;
  const std::string grab_failed = R"(reject {"code":"chessboard_frame_unavailable","error":"left eye frame grab )"
                                  R"(failed: left eye pane unavailable: )" +
                                  kNotRunning + R"(","ok":false})";
  // A missing pattern and a null one both fall back to the default and get as far as grabbing the
  // left frame, which fails.
  EXPECT_EQ(only_reply(harness, "detect_station_chessboard", "{}"), grab_failed);
  EXPECT_EQ(only_reply(harness, "detect_station_chessboard", R"({"pattern":null})"), grab_failed);
  // An uppercase X separator is refused before any frame is grabbed.
  EXPECT_EQ(only_reply(harness, "detect_station_chessboard", R"({"pattern":"8X6"})"),
            R"(reject {"code":"invalid_pattern","error":"bad chessboard pattern \"8X6\": write it as 8x6 (inner )"
            R"x(corner columns x rows)","ok":false})x");

  harness.states->runtime->install_source(std::make_shared<RecordingSource>(), "station", std::nullopt);
  // A valid pattern over a source with no camera link fails with station_no_camera.
  EXPECT_EQ(only_reply(harness, "detect_station_chessboard", R"({"pattern":"9x7"})"),
            R"(reject {"code":"station_no_camera","error":"the current station source has no camera link: cannot )"
            R"(find a chessboard","ok":false})");

  harness.states->runtime->install_source(std::make_shared<ThrowingCamera>(), "station", std::nullopt);
  // The throw comes from camera_link, so the link is read before any frame is taken.
  EXPECT_EQ(only_reply(harness, "detect_station_chessboard", "{}"),
            R"(reject {"code":"chessboard_task_failed","error":"chessboard detection task failed (the blocking )"
            R"(task did not end normally): link exploded","ok":false})");
}

}  // namespace
}  // namespace shell
