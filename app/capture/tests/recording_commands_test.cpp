// The three recording commands through the dispatcher on a real live session
// of the simulated camera; files read back with the independent reader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "app/capture/start_recording.h"
#include "app/capture/tests/recording_fixture.h"
#include "app/capture/unix_time.h"
#include "app/sdk/sdk_wrapper.h"
#include "app/shell/tests/contract_check.h"
#include "sim/archive.h"

namespace capture {
namespace {

using live::HasCode;
using live::HasRaw;
namespace fs = std::filesystem;
using testing_support::names_in;
using testing_support::RecordingOnSimulatedCamera;
using testing_support::reply_value;
using ::testing::ElementsAre;

std::string sha256_hex(const void* data, std::size_t size) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::vector<const base::json::Value*> on_topic(const base::json::Value& report, std::string_view topic) {
  std::vector<const base::json::Value*> out;
  for (const auto& m : report["messages"])
    if (m["topic"] == topic) out.push_back(&m);
  return out;
}

class RecordingCommands : public RecordingOnSimulatedCamera {
 protected:
  // The digest of the archive the board serves, fetched here through an SDK
  // context of the test's own (the board keeps one archive per camera).
  std::string board_archive_digest() {
    auto context = camera_sdk::sdk_context_create();
    EXPECT_TRUE(context.has_value());
    if (!context) return {};
    EXPECT_EQ(kvz_context_refresh((*context)->handle()), KVZ_STATUS_OK);
    auto device = camera_sdk::sdk_open_device_by_serial((*context)->handle(), serial_);
    EXPECT_TRUE(device.has_value());
    if (!device) return {};
    const fs::path file = dir_.parent_path() / (dir_.filename().string() + "-board.tar.gz");
    char reply[1024] = {};
    EXPECT_EQ(kvz_device_download_file(device->get(), 2, file.c_str(), nullptr, nullptr, reply, sizeof reply),
              KVZ_STATUS_OK);
    std::ostringstream read;
    read << std::ifstream(file, std::ios::binary).rdbuf();
    const std::string bytes = read.str();
    fs::remove(file);
    return sha256_hex(bytes.data(), bytes.size());
  }
};

TEST_F(RecordingCommands, StartPollStopLeavesOnlyTheFinalFileWithTheCameraCalibration) {
  start_streaming();
  const std::uint64_t before_ms = unix_time_ns() / 1'000'000;
  const std::string started = start_recording_to("take");
  const std::uint64_t after_ms = unix_time_ns() / 1'000'000;
  const base::json::Value first = reply_value(started);
  ASSERT_TRUE(first.is_object()) << started;
  const std::string final_path = (dir_ / "take.mcap").string();
  EXPECT_EQ(started.substr(0, started.find("\"startedAtUnixMs\"")),
            fmt::format(R"(json {{"sessionId":"1","destination":"{}","partialPath":"{}.part",)", final_path, final_path));
  EXPECT_THAT(started, ::testing::EndsWith(R"(,"active":true,"writtenFrameSets":"0","droppedFrameSets":"0","error":null})"));
  const std::uint64_t started_ms = std::stoull(first["startedAtUnixMs"].get<std::string>());
  EXPECT_GE(started_ms, before_ms);
  EXPECT_LE(started_ms, after_ms);

  const std::string polled_early = recording_status();
  const base::json::Value polled = wait_for_written(3);
  EXPECT_EQ(polled["active"], true);
  EXPECT_EQ(polled["error"], nullptr);
  const std::string stopped = stop_recording();
  const base::json::Value last = reply_value(stopped);
  ASSERT_TRUE(last.is_object()) << stopped;
  EXPECT_EQ(last["active"], false);
  EXPECT_EQ(last["error"], nullptr);
  EXPECT_EQ(last["startedAtUnixMs"], first["startedAtUnixMs"]);
  const std::uint64_t written = std::stoull(last["writtenFrameSets"].get<std::string>());
  EXPECT_GE(written, std::stoull(polled["writtenFrameSets"].get<std::string>()));
  EXPECT_EQ(recording_status(), "json null");
  EXPECT_EQ(stop_recording(), "json null");
  EXPECT_THAT(names_in(dir_), ElementsAre("take.mcap"));

  shell::testing_contract::expect_replies_follow_contract({
      {"start_recording", shell::JsonReply{started.substr(5)}},
      {"get_recording_status", shell::JsonReply{polled_early.substr(5)}},
      {"stop_recording", shell::JsonReply{stopped.substr(5)}},
      {"get_recording_status", shell::JsonReply{"null"}},
  });

  const base::json::Value report = recording::test_support::read_with_independent_reader(dir_ / "take.mcap");
  EXPECT_EQ(report["channels"].size(), 13u);
  const auto frame_sets = on_topic(report, "/vorlix/frame_sets");
  EXPECT_EQ(frame_sets.size(), written);
  for (const char* topic : {"/vorlix/depth/image_raw", "/vorlix/left_ir/image_compressed",
                            "/vorlix/right_ir/image_compressed", "/vorlix/depth/points"}) {
    EXPECT_EQ(on_topic(report, topic).size(), written) << topic;  // every image has its FrameSet
  }
  for (const auto* set : frame_sets) EXPECT_EQ((*set)["json"]["members"].size(), 3u);
  const auto session = on_topic(report, "/vorlix/session");
  ASSERT_GE(session.size(), 2u);
  EXPECT_EQ((*session.front())["json"]["state"], "SESSION_STATE_STARTED");
  EXPECT_EQ((*session.back())["json"]["state"], "SESSION_STATE_CLEAN_STOP");
  const auto device = on_topic(report, "/vorlix/device_info");
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ((*device[0])["json"]["firmwareVersion"], "1.4.2");
  EXPECT_EQ((*device[0])["json"]["model"], "Lumiquart R7X2 Camera");

  // The attachment is the board's archive byte for byte; the calibration id
  // is the digest of the INI inside it.
  const std::string ini = kvz::sim::stereo_calib_ini(world_.config(camera_));
  const std::string ini_digest = sha256_hex(ini.data(), ini.size());
  ASSERT_EQ(report["attachments"].size(), 1u);
  EXPECT_EQ(report["attachments"][0]["sha256"], board_archive_digest());
  const auto settings = on_topic(report, "/vorlix/settings");
  ASSERT_FALSE(settings.empty());
  bool found = false;
  for (const auto& value : (*settings[0])["json"]["values"]) {
    if (value["key"] == "calibration.sha256") {
      found = true;
      EXPECT_EQ(value["valueJson"], "\"" + ini_digest + "\"");
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace capture
