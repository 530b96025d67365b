// snapshot_live_frame_set through the dispatcher: on a test session whose
// frame sets the test publishes, and once on a session of the simulated
// camera. Every reply is checked against the page's contract.

#include "app/capture/snapshot_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "app/capture/tests/snapshot_fixtures.h"
#include "app/live_session/acquisition_worker.h"
#include "app/live_session/tests/live_fixture.h"
#include "app/shell/tests/contract_check.h"
#include "app/shell/tests/dispatch_harness.h"
#include "app/shell/tests/sessionless_sides.h"

namespace capture {
namespace {

using namespace testing_support;
using live::HasCode;
using live::HasRaw;
using shell::testing_contract::ContractCase;

// A recording side that saves snapshots and never records.
class SnapshotOnlyRecording : public shell::testing_sides::NoRecording {
 public:
  // Forwards to the real capture function, so the dispatcher's snapshot command runs the real
  // snapshot code while every other recording call keeps the NoRecording behaviour.
  std::expected<base::json::Ordered, shell::CommandError> snapshot_live_frame_set(
      const std::shared_ptr<shell::NativeState>& state, const shell::SnapshotLiveFrameSetRequest& request) override {
    return capture::snapshot_live_frame_set(state, request);
  }
};

// GLib reads the download folder once per process: every test of this
// program gets the same private HOME, with no user-dirs file.
class PrivateHome : public testing::Environment {
 public:
  // mkdtemp replaces the XXXXXX in `pattern` in place with a unique name and creates that folder.
  // The config folder is created empty, so XDG_CONFIG_HOME exists but holds no user-dirs file, and
  // the tests expect the default snapshot folder at home/Downloads.
  void SetUp() override {
    char pattern[] = "/tmp/lq-snapshot-home-XXXXXX";
    // ASSERT_NE inside a void SetUp only returns from SetUp, so on failure `home` stays empty and
    // the tests that use it fail later.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home = pattern;
    fs::create_directories(home / "config");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  }
  // Removes the whole private home, including the Downloads folders that snapshots created during
  // the run.
  void TearDown() override { fs::remove_all(home); }
  // Static, so the tests can build expected paths as PrivateHome::home without holding the
  // environment object.
  inline static fs::path home;
};
// gtest takes ownership of the environment object. Registering it during static initialization
// sets it up before the first test, and the pointer exists only to make that call.
[[maybe_unused]] const auto* const kPrivateHome = testing::AddGlobalTestEnvironment(new PrivateHome);

// The reply's JSON text for the contract check: "json {…}" or "reject {…}".
ContractCase contract_case(const std::string& reply) {
  // Any reply that does not start with "json " is treated as a reject: its first seven characters
  // ("reject ") are stripped, and what remains is passed on as the reject JSON.
  if (reply.starts_with("json ")) return {"snapshot_live_frame_set", shell::JsonReply{reply.substr(5)}};
  return {"snapshot_live_frame_set", shell::RejectReply{reply.substr(7)}};
}

// `frame_set` and `destination` are inserted as raw JSON, so callers pass null or already-quoted
// text such as R"("12")"; only `session` is wrapped in quotes here. The doubled braces are fmt
// escapes for literal braces.
std::string request_args(std::string_view session, std::string_view frame_set, std::string_view destination) {
  return fmt::format(R"({{"state":null,"request":{{"sessionId":"{}","frameSetId":{},"destination":{}}}}})", session,
                     frame_set, destination);
}

// Turns a path into a JSON string literal, with escaping left to the JSON library.
std::string quoted(const fs::path& path) { return base::json::dump_compact(base::json::Value(path.string())); }

// The members are initialized in declaration order: the live session object, then the harness
// built on it, then test session 7 installed in its slot.
class SnapshotOnTestSession : public testing::Test {
 protected:
  SnapshotOnTestSession() { harness_.states->native->recording = std::make_shared<SnapshotOnlyRecording>(); }

  // Publishes a 4×2 depth image with stride 8, which is exactly 4 samples × 2 bytes and so has no
  // padding, plus two fake JPEGs; `id` becomes the frame set id that later replies name.
  void publish(std::uint64_t id) {
    live::publish_frame_set(*session_->shared,
                            {depth_member(4, 2, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
                             jpeg_member(live::kLeftIrStream, fake_jpeg(0x20)),
                             jpeg_member(live::kRightIrStream, fake_jpeg(0x30))},
                            id);
  }
  // Each reply is kept in replies_, so a test can check every one against the contract at its end.
  std::string snapshot(std::string_view session, std::string_view frame_set, std::string_view destination) {
    std::string reply = shell::testing_dispatch::only_reply(harness_, "snapshot_live_frame_set",
                                                            request_args(session, frame_set, destination));
    replies_.push_back(reply);
    return reply;
  }

  std::shared_ptr<live::SdkLiveSession> live_ = std::make_shared<live::SdkLiveSession>();
  shell::testing_dispatch::Harness harness_{live_};
  std::shared_ptr<live::LiveSession> session_ = live::install_test_session(live_->slot(), 7);
  ScratchDir dest_;
  std::vector<std::string> replies_;
};

TEST_F(SnapshotOnTestSession, TheNewestOrTheNamedFrameSet) {
  const std::string dest = quoted(dest_.path());
  // With nothing published, both a newest-set request and a named request answer
  // LIVE_FRAME_SET_REPLACED.
  EXPECT_THAT(snapshot("7", "null", dest), HasCode("LIVE_FRAME_SET_REPLACED"));  // no frame set yet
  EXPECT_THAT(snapshot("7", R"("1")", dest), HasCode("LIVE_FRAME_SET_REPLACED"));
  publish(11);
  publish(12);

  // Newest, to the default folder, under an artifact name.
  const std::string to_downloads = snapshot("7", "null", "null");
  // The path is under the private home's Downloads, in a folder named with digit groups and this
  // process id. frameSetId is 12, the newer of the two published sets. Capture group 1 is the
  // folder name.
  const std::regex artifact(fmt::format(
      R"re(json \{{"path":"{}/Downloads/(lumiquart-r7x2-snapshot-\d{{8}}-\d{{6}}-\d{{3}}-{}-\d+)","frameSetId":"12",)re"
      R"re("files":\["depth.pgm","depth.png","depth_color.png","left_ir.jpg","right_ir.jpg","metadata.json"\]\}})re",
      PrivateHome::home.string(), ::getpid()));
  std::smatch named;
  ASSERT_TRUE(std::regex_match(to_downloads, named, artifact)) << to_downloads;
  // The six files named in the reply exist in that folder.
  EXPECT_EQ(listing(PrivateHome::home / "Downloads" / named[1].str()).size(), 6u);

  // Named: the id text must equal the newest id's text exactly.
  const std::string explicit_id = snapshot("7", R"("12")", dest);
  EXPECT_EQ(explicit_id, fmt::format(R"(json {{"path":{},"frameSetId":"12","files":["depth.pgm","depth.png",)"
                                     R"("depth_color.png","left_ir.jpg","right_ir.jpg","metadata.json"]}})",
                                     quoted(dest_.path() / "frame_set_12")));
  // "012" has the same number as "12" but different text, so it is refused.
  EXPECT_THAT(snapshot("7", R"("012")", dest), HasCode("LIVE_FRAME_SET_REPLACED"));
  // Set 11 was published, but it is no longer the newest, so it can no longer be named.
  EXPECT_THAT(snapshot("7", R"("11")", dest), HasCode("LIVE_FRAME_SET_REPLACED"));
  const std::string again = snapshot("7", R"("12")", dest);
  // frame_set_12 already exists in dest from the previous call, so the same snapshot cannot be
  // written there again.
  EXPECT_THAT(again, HasCode("SNAPSHOT_ALREADY_EXISTS"));
  EXPECT_THAT(again, HasRaw(fmt::format("snapshot destination already exists: {}",
                                        (dest_.path() / "frame_set_12").string())));
  EXPECT_THAT(again, testing::HasSubstr(R"("subsystem":"record","retryable":true,)"
                                        R"("messageKey":"errors.recordingFailed","actionKey":"actions.retry")"));
  // A destination folder that does not exist is rejected, not created.
  EXPECT_THAT(snapshot("7", "null", quoted(dest_.path() / "missing")), HasCode("SNAPSHOT_DESTINATION_INVALID"));

  // A session id other than the installed 7 is refused, whether or not a frame set is named.
  EXPECT_THAT(snapshot("6", "null", dest), HasCode("LIVE_SESSION_REPLACED"));
  EXPECT_THAT(snapshot("6", R"("12")", dest), HasCode("LIVE_SESSION_REPLACED"));
  live_->stop_current_session();
  // Once the session has stopped, requests answer LIVE_SESSION_NOT_STARTED even with the default
  // folder.
  EXPECT_THAT(snapshot("7", "null", dest), HasCode("LIVE_SESSION_NOT_STARTED"));
  EXPECT_THAT(snapshot("7", R"("12")", "null"), HasCode("LIVE_SESSION_NOT_STARTED"));

  // Of all the calls above, only one snapshot folder was written into dest.
  EXPECT_EQ(listing(dest_.path()), std::vector<std::string>{"frame_set_12"});
  std::vector<ContractCase> cases;
  for (const std::string& reply : replies_) cases.push_back(contract_case(reply));
  shell::testing_contract::expect_replies_follow_contract(cases);
}

TEST_F(SnapshotOnTestSession, ATaskThatThrows) {
  struct Throwing final : SnapshotOnlyRecording {
    std::expected<base::json::Ordered, shell::CommandError> snapshot_live_frame_set(
        const std::shared_ptr<shell::NativeState>&, const shell::SnapshotLiveFrameSetRequest&) override {
      // The exception must become a reject reply carrying its message as "raw", not escape from
      // the dispatcher.
      throw std::runtime_error("the disk caught fire");
    }
  };
  publish(3);
  // Replaced after publish, so the frame set exists and only the throwing side decides the reply.
  harness_.states->native->recording = std::make_shared<Throwing>();
  const std::string thrown = snapshot("7", "null", quoted(dest_.path()));
  EXPECT_EQ(thrown, R"(reject {"code":"SNAPSHOT_WORKER_FAILED","severity":"error","subsystem":"record",)"
                    R"("retryable":true,"messageKey":"errors.recordingFailed","actionKey":"actions.retry",)"
                    R"("context":{},"raw":"the disk caught fire"})");
  // The throwing side wrote nothing into the destination.
  EXPECT_TRUE(listing(dest_.path()).empty());
  shell::testing_contract::expect_replies_follow_contract({contract_case(replies_[0])});
}

TEST_F(SnapshotOnTestSession, NoDefaultFolderAnswersDownloadsUnavailable) {
  publish(3);
  // A file stands where the private home's Downloads folder should be.
  const fs::path downloads = PrivateHome::home / "Downloads";
  // The first test may already have created Downloads, so it is cleared before a plain file takes
  // its place.
  fs::remove_all(downloads);
  std::ofstream(downloads) << "a file";
  const std::string reply = snapshot("7", "null", "null");
  // The file is removed before the checks, so later tests in this process find a usable home.
  fs::remove(downloads);
  EXPECT_THAT(reply, HasCode("CAPTURE_DOWNLOADS_UNAVAILABLE"));
  // The raw text names the Downloads path that could not be created.
  EXPECT_THAT(reply, testing::HasSubstr(fmt::format(R"("raw":"cannot create {}: )", downloads.string())));
  shell::testing_contract::expect_replies_follow_contract({contract_case(reply)});
}

// Once on a real session of the simulated camera, held still.
class SnapshotOnSimulatedCamera : public live::LiveOnSimulatedCamera {
 protected:
  SnapshotOnSimulatedCamera() {
    // Swaps in the snapshot-only side so that snapshot_live_frame_set reaches the real code on the
    // simulated camera.
    harness_.states->native->recording = std::make_shared<SnapshotOnlyRecording>();
  }
  ScratchDir dest_;
};

TEST_F(SnapshotOnSimulatedCamera, TheNewestSetOfARunningSession) {
  ASSERT_EQ(start(depth_request()), "json \"1\"");
  // Yields the id of the set to snapshot, with the camera held still; an empty id means no set was
  // obtained.
  const std::string id = still_frame_set();
  ASSERT_FALSE(id.empty());
  const std::string reply =
      call("snapshot_live_frame_set", request_args("1", fmt::format(R"("{}")", id), quoted(dest_.path())));
  const fs::path dir = dest_.path() / ("frame_set_" + id);
  EXPECT_EQ(reply, fmt::format(R"(json {{"path":{},"frameSetId":"{}","files":["depth.pgm","depth.png",)"
                               R"("depth_color.png","left_ir.jpg","right_ir.jpg","metadata.json"]}})",
                               quoted(dir), id));
  // The plane scene at 1000 mm: 640 × 400 samples, the centre at 1000.
  const std::string pgm = read_file(dir / "depth.pgm");
  // A binary PGM header: width, height, then a maximum of 65535, which means two bytes per sample.
  const std::string header = "P5\n640 400\n65535\n";
  // 17 header bytes plus 640 × 400 × 2 = 512000 sample bytes.
  ASSERT_EQ(pgm.size(), header.size() + 640 * 400 * 2);
  EXPECT_EQ(pgm.substr(0, header.size()), header);
  // The sample at x 320, y 200 starts at 17 + (200 × 640 + 320) × 2 = 256657.
  const std::size_t centre = header.size() + (200 * 640 + 320) * 2;
  // PGM samples are big-endian, so the first byte is the high byte: with 1000 mm, the bytes are
  // 0x03 then 0xE8.
  EXPECT_EQ((static_cast<unsigned char>(pgm[centre]) << 8) | static_cast<unsigned char>(pgm[centre + 1]), 1000);
  EXPECT_EQ(read_file(dir / "left_ir.jpg").substr(0, 2), "\xFF\xD8");
  auto metadata = base::json::parse_strict(read_file(dir / "metadata.json"));
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ((*metadata)["frameSetId"], id);
  EXPECT_EQ((*metadata)["members"].size(), 3u);
  // Releases the camera that was held still for the snapshot.
  world_.set_camera_stalled(camera_, false);
  shell::testing_contract::expect_replies_follow_contract({contract_case(reply)});
}

}  // namespace
}  // namespace capture
