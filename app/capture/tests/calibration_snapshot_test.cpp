// The calibration snapshot of a recording start against the simulated
// camera's board: every failure answers RECORDING_CALIBRATION_FAILED with
// its text, and no snapshot directory outlives the start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "app/capture/tests/recording_fixture.h"
#include "sim/file_service_holder.h"

namespace capture {
namespace {

using live::HasCode;
using live::HasRaw;
using testing_support::calibration_directories_in;
using testing_support::RecordingOnSimulatedCamera;

constexpr live::DepthIntrinsics kCalibrated{640, 400, 400.0f, 400.0f, 320.0f, 200.0f};

class CalibrationSnapshot : public RecordingOnSimulatedCamera {
 protected:
  // A session of the camera whose thread has published nothing: a start
  // that gets past its snapshot stops at RECORDING_FRAME_SET_UNAVAILABLE.
  void install_session(live::DepthIntrinsics depth = kCalibrated) {
    auto session = live::install_test_session(slot(), 1, serial_);
    session->depth_intrinsics = depth;
  }
  // A fresh board (it keeps the archive it made first) with this change.
  void replug_with(const std::function<void(kvz::sim::CameraConfig&)>& change) {
    world_.unplug(camera_);
    world_.update(camera_, change);
    world_.plug(camera_);
  }
};

TEST_F(CalibrationSnapshot, EachFailureAnswersItsTextAndLeavesNoDirectory) {
  using kvz::sim::ArchiveVariant;
  struct Case {
    const char* name;
    std::function<void(kvz::sim::CameraConfig&)> change;
    std::string raw;
    live::DepthIntrinsics depth = kCalibrated;
  };
  const std::vector<Case> cases{
      {"profile gone", [](auto&) {}, "recording depth profile is no longer available", {960, 600, 600, 600, 480, 300}},
      {"fx moved by 0.0015", [](auto& c) { c.intrinsics.fx = 400.0015f; },
       "device calibration changed; reconnect before recording"},
      {"board digest mismatch", [](auto& c) { c.board.fetch_digest_mismatch = true; },
       "downloaded archive does not match the device's sha256"},
      {"archive over 32 MiB", [](auto& c) { c.board.archive = ArchiveVariant::oversized; },
       "calibration archive is too large"},
      {"truncated gzip", [](auto& c) { c.board.archive = ArchiveVariant::truncated_gzip; },
       "calibration archive is not valid gzip data: unexpected end of stream"},
      {"no INI member", [](auto& c) { c.board.archive = ArchiveVariant::no_ini_member; },
       "calibration archive has no stereo_calib.ini"},
      {"empty INI member", [](auto& c) { c.board.archive = ArchiveVariant::zero_size_member; },
       "missing [META] section"},  // the SDK loader's own text
      {"another digest in the information text", [](auto& c) { c.board.info_digest = kvz::sim::InfoDigest::other; },
       "recording geometry failed: downloaded calibration differs from device GET_INFO"},
  };
  const kvz::sim::CameraConfig original = world_.config(camera_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replug_with([&](kvz::sim::CameraConfig& config) {
      config = original;
      c.change(config);
    });
    install_session(c.depth);
    const std::string reply = start_recording(quoted(dir_ / "x.mcap"));
    EXPECT_THAT(reply, HasCode("RECORDING_CALIBRATION_FAILED"));
    EXPECT_THAT(reply, HasRaw(c.raw));
    EXPECT_THAT(reply, ::testing::HasSubstr(R"("messageKey":"errors.recordingFailed","actionKey":"actions.retry")"));
    EXPECT_EQ(calibration_directories_in(dir_), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x.mcap.part"));
  }
}

TEST_F(CalibrationSnapshot, AnUnpluggedCameraFailsItsSnapshot) {
  install_session();
  world_.unplug(camera_);
  const std::string reply = start_recording(quoted(dir_ / "x.mcap"));
  EXPECT_THAT(reply, HasCode("RECORDING_CALIBRATION_FAILED"));
  EXPECT_THAT(reply, HasRaw("SDK device serial KVZ0123456789ABCDEF is not present"));
  world_.plug(camera_);
}

TEST_F(CalibrationSnapshot, SmallDriftAndAMissingDigestLinePass) {
  const kvz::sim::CameraConfig original = world_.config(camera_);
  const std::vector<std::pair<const char*, std::function<void(kvz::sim::CameraConfig&)>>> cases{
      {"fx moved by 0.0005", [](auto& c) { c.intrinsics.fx = 400.0005f; }},
      {"no digest line", [](auto& c) { c.board.info_digest = kvz::sim::InfoDigest::absent; }},
      // Expands to 32 MiB + 1 bytes: the limit is on what is downloaded.
      {"32 MiB + 1 expanded", [](auto& c) { c.board.archive = kvz::sim::ArchiveVariant::bomb; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    replug_with([&](kvz::sim::CameraConfig& config) {
      config = original;
      change(config);
    });
    install_session();
    EXPECT_THAT(start_recording(quoted(dir_ / "x.mcap")), HasCode("RECORDING_FRAME_SET_UNAVAILABLE"));
    EXPECT_EQ(calibration_directories_in(dir_), 0u);
  }
}

// Another user of the camera's file service (the device-information query,
// say) holding it for a moment does not fail the start; one that keeps it
// does, with the SDK's text.
TEST_F(CalibrationSnapshot, WaitsOutAShortHoldOfTheFileServiceButNotALongOne) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> let_go_after;
    const char* code;
  };
  const std::vector<Case> cases{
      {"let go after 300 ms", 300ms, "RECORDING_FRAME_SET_UNAVAILABLE"},
      {"kept", std::nullopt, "RECORDING_CALIBRATION_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_session();
    kvz::sim::FileServiceHolder holder(world_.usb_node(camera_));
    ASSERT_TRUE(holder.holding());
    if (c.let_go_after) holder.let_go_after(*c.let_go_after);
    const std::string reply = start_recording(quoted(dir_ / "x.mcap"));
    EXPECT_THAT(reply, HasCode(c.code));
    if (!c.let_go_after) {
      EXPECT_THAT(reply, HasRaw("cannot claim the file-service interface: Device or resource busy"));
    }
    EXPECT_EQ(calibration_directories_in(dir_), 0u);
  }
}

}  // namespace
}  // namespace capture
