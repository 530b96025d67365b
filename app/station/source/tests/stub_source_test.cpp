// The stub: refusals by name, the view commands with a camera link, the
// pane and probe refusals, and the camera status it relays.

#include "app/station/source/stub_source.h"

#include <gtest/gtest.h>

#include "app/station/source/tests/fake_sources.h"

namespace station {
namespace {

// The exact refusal text the stub gives for a command it does not handle. It uses the command's
// wire name, so continue_run appears as continue.
std::string refusal(std::string_view name) {
  return "Command \"" + std::string(name) +
         "\" is unavailable: this is a simulated source (the station state machine is not wired to it yet; real "
         "hardware is unverified too)";
}

TEST(StubSource, WithoutALinkEveryCommandIsRefusedByName) {
  StubSource stub(nullptr);
  // Covers every command index below kCount. With no camera link, even the view commands are
  // refused, and the refusal has no detail text.
  for (std::uint8_t i = 0; i < StationCommand::kCount; ++i) {
    const StationCommand command{i};
    // The same valid view-mode argument goes to every command, so a refusal cannot come from a bad
    // argument.
    auto reply = stub.command(command, base::json::Value{{"mode", "depth"}});
    ASSERT_FALSE(reply) << command.name();
    EXPECT_EQ(reply.error().code(), "source_unavailable");
    EXPECT_EQ(reply.error().message(), refusal(command.name()));
    EXPECT_EQ(reply.error().detail_text()->has_value(), false);
  }
}

TEST(StubSource, WithALinkTheViewCommandsChangeTheViewAndOthersAreRefused) {
  auto link = std::make_shared<testing::FakeLink>();
  StubSource stub(link);
  EXPECT_EQ(stub.camera_link(), link);

  // With a link, set_view_mode answers null. "depth" sets snapshot().view.mode to true and
  // "stereo" sets it back to false.
  auto mode = stub.command(command::set_view_mode, base::json::Value{{"mode", "depth"}});
  ASSERT_TRUE(mode);
  EXPECT_TRUE(mode->is_null());
  EXPECT_TRUE(stub.snapshot().view.mode);
  ASSERT_TRUE(stub.command(command::set_view_mode, base::json::Value{{"mode", "stereo"}}));
  EXPECT_FALSE(stub.snapshot().view.mode);

  ASSERT_TRUE(stub.command(command::set_preview_visible, base::json::Value{{"visible", false}}));
  EXPECT_FALSE(stub.view().preview_visible);
  // An empty object makes the preview visible again, so a missing "visible" key counts as true.
  auto shown = stub.command(command::set_preview_visible, base::json::Value::object());
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->is_null());
  EXPECT_TRUE(stub.view().preview_visible);

  // Having a link enables only the view commands; safe is still refused by name.
  auto safe = stub.command(command::safe, base::json::Value::object());
  ASSERT_FALSE(safe);
  EXPECT_EQ(safe.error().message(), refusal("safe"));
}

TEST(StubSource, FrameAndProbeRefusals) {
  StubSource bare(nullptr);
  auto depth = bare.frame(StationPane::Depth);
  ASSERT_FALSE(depth);
  EXPECT_EQ(depth.error().code(), "frame_unavailable");
  EXPECT_EQ(depth.error().message(),
            "depth pane unavailable: this source has no camera frame right now (real hardware is unverified; neither "
            "capture nor depth reading is wired to the bridge yet)");
  // Only the 25-character prefix that names the pane is pinned here.
  EXPECT_EQ(bare.frame(StationPane::Left).error().message().substr(0, 25), "left eye pane unavailable");

  auto probe = bare.probe_arm();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().code(), "source_unavailable");
  EXPECT_EQ(probe.error().message(),
            "This source has no arm to probe: the stub source touches no hardware, so there is no online evidence");

  // Only the right eye is live on this link, so the right frame is served and the left reports not
  // live.
  auto link = std::make_shared<testing::FakeLink>();
  link->right = true;
  StubSource linked(link);
  EXPECT_TRUE(linked.frame(StationPane::Right));
  EXPECT_EQ(linked.frame(StationPane::Left).error().message(), "left eye pane unavailable: not live");

  const Capability capability = bare.capability();
  EXPECT_FALSE(capability.available);
  EXPECT_TRUE(capability.simulated);
  // Pinning the length catches any change to the evidence text without spelling it out here.
  EXPECT_EQ(capability.evidence.size(), 249u);
  EXPECT_EQ(bare.config_path(), std::nullopt);
}

TEST(StubSource, TheNotRunningLinkAnswersWithTheLiveViewHint) {
  NotRunningCameraLink link;
  EXPECT_EQ(link.frame(StationPane::Left).error().message(),
            "left eye pane unavailable: " + std::string(kLiveSessionNotRunning));
  EXPECT_EQ(link.frame(StationPane::Left).error().code(), "frame_unavailable");
  // The stereo pair fails on its left eye, so the left pane is checked before the right.
  EXPECT_EQ(link.stereo_pair().error().message().substr(0, 9), "left eye ");
  EXPECT_FALSE(link.is_live(StationPane::Depth));
  EXPECT_EQ(link.status(StationPane::Depth).reason, std::string(kLiveSessionNotRunning));
  EXPECT_EQ(link.describe(), kLiveSessionNotRunning);

  StationSnapshot snapshot = idle_snapshot();
  // Copies the link's status into the snapshot: the pair view goes off and the left pane takes the
  // not-running reason, while the device line keeps its idle text.
  apply_camera_status(snapshot, link);
  EXPECT_FALSE(snapshot.view.pair);
  EXPECT_EQ(snapshot.panes.left.reason, std::string(kLiveSessionNotRunning));
  EXPECT_EQ(snapshot.device.line, "No device detected: probe automatically when the window opens");
}

// coded keeps all three parts. internal prefixes the message and has no detail text (a null
// pointer). io formats the error code's text after its prefix and also uses the internal code.
TEST(CameraLinkError, MessagesAndCodesOfTheThreeForms) {
  const auto coded = CameraLinkError::coded("m", "c", "d");
  EXPECT_EQ(coded.message(), "m");
  EXPECT_EQ(coded.code(), "c");
  EXPECT_EQ(**coded.detail_text(), "d");
  const auto internal = CameraLinkError::internal("x");
  EXPECT_EQ(internal.message(), "bridge internal error: x");
  EXPECT_EQ(internal.code(), "internal");
  EXPECT_EQ(internal.detail_text(), nullptr);
  const auto io = CameraLinkError::io(std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(io.message(), "HTTP read/write error: Broken pipe");
  EXPECT_EQ(io.code(), "internal");
}

TEST(StationCommand, NamesRoundTripExactly) {
  for (std::uint8_t i = 0; i < StationCommand::kCount; ++i) {
    EXPECT_EQ(StationCommand::find(StationCommand{i}.name()), StationCommand{i});
  }
  // Lookup is exact: a different case, a trailing space, the empty name, the identifier
  // continue_run instead of its wire name continue, and set_move_speeds all find nothing.
  for (const char* name : {"Start", "start ", "", "continue_run", "set_move_speeds"}) {
    EXPECT_FALSE(StationCommand::find(name)) << name;
  }
  EXPECT_EQ(command::continue_run.name(), "continue");
}

}  // namespace
}  // namespace station
