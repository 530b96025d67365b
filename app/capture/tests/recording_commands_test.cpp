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
using testing_support::on_topic;
using testing_support::RecordingOnSimulatedCamera;
using testing_support::reply_value;
using ::testing::ElementsAre;

// EVP_Digest hashes the buffer in one call. SHA-256 fills 32 bytes, and each byte becomes two
// lowercase hex digits, giving 64 characters.
std::string sha256_hex(const void* data, std::size_t size) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

class RecordingCommands : public RecordingOnSimulatedCamera {
 protected:
  // The digest of the archive the board serves, fetched here through an SDK
  // context of the test's own (the board keeps one archive per camera).
  std::string board_archive_digest() {
    auto context = camera_sdk::sdk_context_create();
    EXPECT_TRUE(context.has_value());
    // An empty string on failure makes the caller's digest comparison fail instead of
    // dereferencing an empty result.
    if (!context) return {};
    EXPECT_EQ(kvz_context_refresh((*context)->handle()), KVZ_STATUS_OK);
    auto device = camera_sdk::sdk_open_device_by_serial((*context)->handle(), serial_);
    EXPECT_TRUE(device.has_value());
    if (!device) return {};
    // The download goes beside dir_ rather than into it, so the names_in(dir_) checks see only
    // recording files.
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
  // Nanoseconds divided by 1'000'000 give milliseconds. The times before and after the start
  // bracket the reported start time.
  const std::uint64_t before_ms = unix_time_ns() / 1'000'000;
  const std::string started = start_recording_to("take");
  const std::uint64_t after_ms = unix_time_ns() / 1'000'000;
  const base::json::Value first = reply_value(started);
  ASSERT_TRUE(first.is_object()) << started;
  const std::string final_path = (dir_ / "take.mcap").string();
  // Everything before startedAtUnixMs is fixed: session "1", destination dir_/take.mcap, and the
  // partial path as the destination plus ".part".
  EXPECT_EQ(started.substr(0, started.find("\"startedAtUnixMs\"")),
            fmt::format(R"(json {{"sessionId":"1","destination":"{}","partialPath":"{}.part",)", final_path, final_path));
  // Counts are JSON strings, not numbers, so they are read back with stoull.
  EXPECT_THAT(started, ::testing::EndsWith(R"(,"active":true,"writtenFrameSets":"0","droppedFrameSets":"0","error":null})"));
  const std::uint64_t started_ms = std::stoull(first["startedAtUnixMs"].get<std::string>());
  EXPECT_GE(started_ms, before_ms);
  EXPECT_LE(started_ms, after_ms);

  // This early reply is kept only for the contract check below.
  const std::string polled_early = recording_status();
  const base::json::Value polled = wait_for_written(3);
  EXPECT_EQ(polled["active"], true);
  EXPECT_EQ(polled["error"], nullptr);
  const std::string stopped = stop_recording();
  const base::json::Value last = reply_value(stopped);
  ASSERT_TRUE(last.is_object()) << stopped;
  EXPECT_EQ(last["active"], false);
  EXPECT_EQ(last["error"], nullptr);
  // The stop reply keeps the start time of the recording it ended.
  EXPECT_EQ(last["startedAtUnixMs"], first["startedAtUnixMs"]);
  const std::uint64_t written = std::stoull(last["writtenFrameSets"].get<std::string>());
  // Counts only grow, so the stop's count is at least the last polled count.
  EXPECT_GE(written, std::stoull(polled["writtenFrameSets"].get<std::string>()));
  EXPECT_EQ(recording_status(), "json null");
  // After a stop, status and a second stop both answer null instead of an error.
  EXPECT_EQ(stop_recording(), "json null");
  // Only the final file remains; the .part file has been renamed to it.
  EXPECT_THAT(names_in(dir_), ElementsAre("take.mcap"));

  // substr(5) strips the leading "json " so the bare JSON can be checked against the contract.
  shell::testing_contract::expect_replies_follow_contract({
      {"start_recording", shell::JsonReply{started.substr(5)}},
      {"get_recording_status", shell::JsonReply{polled_early.substr(5)}},
      {"stop_recording", shell::JsonReply{stopped.substr(5)}},
      {"get_recording_status", shell::JsonReply{"null"}},
  });

  const base::json::Value report = recording::test_support::read_with_independent_reader(dir_ / "take.mcap");
  EXPECT_EQ(report["channels"].size(), 13u);
  const auto frame_sets = on_topic(report, "/vorlix/frame_sets");
  // There is one frame-set message per written set, and each of the four image topics has as many
  // messages.
  EXPECT_EQ(frame_sets.size(), written);
  for (const char* topic : {"/vorlix/depth/image_raw", "/vorlix/left_ir/image_compressed",
                            "/vorlix/right_ir/image_compressed", "/vorlix/depth/points"}) {
    EXPECT_EQ(on_topic(report, topic).size(), written) << topic;  // every image has its FrameSet
  }
  for (const auto* set : frame_sets) EXPECT_EQ((*set)["json"]["members"].size(), 3u);
  const auto session = on_topic(report, "/vorlix/session");
  ASSERT_GE(session.size(), 2u);
  // The session topic opens with STARTED and closes with CLEAN_STOP, so it needs at least two
  // messages.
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
      // The setting's value is JSON text, so a string digest appears wrapped in quotes.
      EXPECT_EQ(value["valueJson"], "\"" + ini_digest + "\"");
    }
  }
  // found makes a missing calibration key fail, not just a wrong value.
  EXPECT_TRUE(found);
}

TEST_F(RecordingCommands, DestinationsAreResolvedOrRefusedBeforeAnythingIsWritten) {
  start_streaming();
  fs::create_directories(dir_ / "out");
  std::ofstream(dir_ / "out" / "taken.mcap") << "a file the user keeps";
  struct Case {
    std::string destination;  // under dir_/out
    std::string final_name;   // empty: refused
    const char* code = "";
    const char* raw = "";
  };
  // "a" gains the extension and "b.MCAP" is lowercased. A non-.mcap name is refused outright. A
  // missing folder and an existing final file both fail in the worker.
  const std::vector<Case> cases{
      {"a", "a.mcap"},
      {"b.MCAP", "b.mcap"},
      {"c.txt", "", "RECORDING_DESTINATION_INVALID", "recording destination must end with .mcap"},
      {"missing/d.mcap", "", "RECORDING_WORKER_FAILED", "recording worker failed: recording I/O failed: "},
      {"taken.mcap", "", "RECORDING_WORKER_FAILED",
       "recording worker failed: recording I/O failed: final MCAP destination already exists"},
  };
  std::vector<shell::testing_contract::ContractCase> replies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    const std::string reply = start_recording(quoted(dir_ / "out" / c.destination));
    if (c.final_name.empty()) {
      EXPECT_THAT(reply, HasCode(c.code));
      EXPECT_THAT(reply, ::testing::HasSubstr(std::string(R"("raw":")") + c.raw));
      // substr(7) strips the leading "reject ".
      replies.push_back({"start_recording", shell::RejectReply{reply.substr(7)}});
      // A refused start leaves no recording behind.
      EXPECT_EQ(recording_status(), "json null");
      continue;
    }
    EXPECT_EQ(reply_value(reply)["destination"], (dir_ / "out" / c.final_name).string()) << reply;
    // Each accepted start is stopped before the next, since a second start is refused while one is
    // active.
    EXPECT_EQ(reply_value(stop_recording())["active"], false);
  }
  // names_in yields a sorted set. The missing folder must not have been created, and the user's
  // existing file must be untouched.
  EXPECT_THAT(names_in(dir_ / "out"), ElementsAre("a.mcap", "b.mcap", "taken.mcap"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "missing"));
  std::ostringstream kept;
  kept << std::ifstream(dir_ / "out" / "taken.mcap").rdbuf();
  EXPECT_EQ(kept.str(), "a file the user keeps");
  shell::testing_contract::expect_replies_follow_contract(replies);
}

TEST_F(RecordingCommands, WithoutADestinationTheRecordingGoesToDownloadsUnderItsArtifactName) {
  // GLib reads HOME once per process: each ctest case is a process of its own.
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  start_streaming();
  // The destination is JSON null, so the default folder and generated name are used.
  const base::json::Value started = reply_value(start_recording("null"));
  ASSERT_TRUE(started.is_object());
  const fs::path destination = started["destination"].get<std::string>();
  EXPECT_EQ(destination.parent_path(), dir_ / "home" / "Downloads");
  // The recording is made in this process, so the name carries this process's id. Doubled braces
  // give fmt literal {8} quantifiers.
  EXPECT_THAT(destination.filename().string(),
              ::testing::MatchesRegex(fmt::format(R"(lumiquart-r7x2-recording-[0-9]{{8}}-[0-9]{{6}}-[0-9]{{3}}-{}-[0-9]+\.mcap)",
                                                  ::getpid())));
  EXPECT_EQ(reply_value(stop_recording())["active"], false);
  EXPECT_TRUE(fs::is_regular_file(destination));
}

TEST_F(RecordingCommands, SessionChecksRefuseBeforeTheSnapshot) {
  start_streaming();
  struct Case {
    std::string session_id;
    std::string serial;
    const char* code;
  };
  // A wrong serial, a session id that differs only by a leading zero, and another id are all
  // refused as replaced.
  const std::vector<Case> cases{
      {"1", "KVZ00000000000000AA", "LIVE_SESSION_REPLACED"},
      {"01", serial_, "LIVE_SESSION_REPLACED"},
      {"2", serial_, "LIVE_SESSION_REPLACED"},
  };
  std::vector<shell::testing_contract::ContractCase> replies;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session_id + " " + c.serial);
    const std::string reply = start_recording(quoted(dir_ / "x.mcap"), c.session_id, c.serial);
    EXPECT_THAT(reply, HasCode(c.code));
    replies.push_back({"start_recording", shell::RejectReply{reply.substr(7)}});
  }
  ASSERT_EQ(stop("1"), "json null");
  // Once session "1" is stopped, the same request finds no session.
  EXPECT_THAT(start_recording(quoted(dir_ / "x.mcap")), HasCode("LIVE_SESSION_NOT_STARTED"));

  // A pseudo-colour primary has no depth intrinsics, so no point cloud.
  ASSERT_EQ(start(request(4, profile_index(4, 6), profile_index(2, 2), profile_index(3, 2))), "json \"2\"");
  const std::string colour = start_recording(quoted(dir_ / "x.mcap"), "2");
  // Depth intrinsics are checked before any file is opened, as the empty folder below shows.
  EXPECT_THAT(colour, HasCode("POINT_CLOUD_UNAVAILABLE"));
  EXPECT_THAT(colour, HasRaw("point cloud is unavailable for this strict session"));
  EXPECT_THAT(colour, ::testing::HasSubstr(R"("retryable":false)"));
  replies.push_back({"start_recording", shell::RejectReply{colour.substr(7)}});
  EXPECT_THAT(names_in(dir_), ElementsAre());
  shell::testing_contract::expect_replies_follow_contract(replies);
}

TEST_F(RecordingCommands, NoFrameSetYetIsRetryable) {
  // A session with the camera's intrinsics whose thread has published nothing.
  auto session = live::install_test_session(slot(), 1, serial_);
  // Intrinsics are given so that the point-cloud check passes and the refusal comes only from the
  // missing frame set, which retrying may cure.
  session->depth_intrinsics = live::DepthIntrinsics{640, 400, 400.0f, 400.0f, 320.0f, 200.0f};
  const std::string reply = start_recording(quoted(dir_ / "x.mcap"));
  EXPECT_THAT(reply, HasCode("RECORDING_FRAME_SET_UNAVAILABLE"));
  EXPECT_THAT(reply, HasRaw("no strict FrameSet is available yet"));
  EXPECT_THAT(reply, ::testing::HasSubstr(R"("retryable":true)"));
  EXPECT_EQ(recording_status(), "json null");
  EXPECT_THAT(names_in(dir_), ElementsAre());
  // The installed test session is reset from the slot before the test ends, if the slot still
  // holds one.
  if (auto current = slot().current.lock()) (*current)->reset();
}

TEST_F(RecordingCommands, ASecondStartDownloadsThenIsRefusedAndTheFirstRunsOn) {
  start_streaming();
  ASSERT_TRUE(reply_value(start_recording_to("first")).is_object());
  // The snapshot comes before the slot is looked at: with the board busy the
  // second start fails in its download, not on the active recording.
  world_.update(camera_, [](kvz::sim::CameraConfig& c) { c.board.status_for[6] = 2; });
  // The calibration failure, not ALREADY_ACTIVE, shows the download happens before the active
  // recording is checked.
  EXPECT_THAT(start_recording_to("second"), HasCode("RECORDING_CALIBRATION_FAILED"));
  world_.update(camera_, [](kvz::sim::CameraConfig& c) { c.board.status_for.clear(); });
  const std::string refused = start_recording_to("second");
  // Once the board answers again, the active recording is what refuses the second start.
  EXPECT_THAT(refused, HasCode("RECORDING_ALREADY_ACTIVE"));
  EXPECT_THAT(refused, ::testing::HasSubstr(R"("retryable":false)"));

  // Stop and status naming another session leave the recording running.
  for (const char* other : {"2", "01"}) {
    // Both a different id and one that differs only by a leading zero are refused, and neither
    // stops the running recording.
    EXPECT_THAT(stop_recording(other), HasCode("RECORDING_SESSION_REPLACED"));
    EXPECT_THAT(recording_status(other), HasCode("RECORDING_SESSION_REPLACED"));
  }
  const std::uint64_t before = std::stoull(reply_value(recording_status())["writtenFrameSets"].get<std::string>());
  // The count grows by two more after those calls, and the destination is still the first file, so
  // the first recording ran on.
  const base::json::Value later = wait_for_written(before + 2);
  EXPECT_EQ(later["destination"], (dir_ / "first.mcap").string());
  EXPECT_EQ(reply_value(stop_recording())["active"], false);
  EXPECT_THAT(names_in(dir_), ElementsAre("first.mcap"));
}

}  // namespace
}  // namespace capture
