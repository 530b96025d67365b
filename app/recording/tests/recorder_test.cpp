/*
 * Tests the recorder end to end. Each test builds a config, opens a recorder, writes frame sets or
 * session events, finishes it and renames the .part file into place, then parses the result with
 * an independent reader into a JSON report whose channels, attachments and messages are checked.
 * The calls must come in that order, and the Recorder's state moves from recording to incomplete
 * to finalized along the way. Other tests give the Recorder failing or limited file_ops, or run
 * the sequence in a child process as another user, and check which files each failure leaves
 * behind.
 */
#include "app/recording/recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "tests/support/child_process.h"
#include "app/recording/frame_set_writer.h"
#include "app/recording/tests/recording_fixtures.h"
#include "app/recording/tests/independent_reader.h"
#include "base/json.h"
#include "base/tests/odd_file_system.h"

namespace recording {
namespace {

namespace fs = std::filesystem;
using namespace recording::test_support;

// Device-clock anchor in microseconds; a frame set with an earlier device timestamp is refused.
constexpr std::uint64_t kAnchorUs = 10'000'000;
// Wall-clock anchor in nanoseconds; publish times are this plus the device-time offset from
// kAnchorUs converted to ns.
constexpr std::uint64_t kEpochNs = 1'765'600'000'000'000'000;
// Depth intrinsics for a 640 × 480 image with the principal point at its centre, so camera_info
// K[2] reads back as 320.
constexpr live::DepthIntrinsics kDepth640{640, 480, 380.0f, 380.0f, 320.0f, 240.0f};

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing X's in place, so the buffer must be writable and its final
    // contents are the directory's name.
    char pattern[] = "/tmp/lq-recorder-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a config for a recording under the test's own directory; the calibration, when asked
  // for, is 640 × 400 infrared against kDepth640 and its sha256 doubles as calibration_id.
  RecorderConfig config(const std::string& name, bool with_calibration) {
    RecorderConfig c;
    c.destination = dir_ / name;
    c.serial = "KVZ00112233445566AA";
    c.usb_vendor_id = 0x7c3e;
    c.usb_product_id = 0x4301;
    c.model = "R7X2";
    c.firmware_version = "1.2.3";
    if (with_calibration) {
      c.calibration = synthetic_calibration(640, 400, kDepth640);
      c.calibration_id = c.calibration->sha256;
    }
    c.selection = StreamSelection::all();
    c.device_anchor_us = kAnchorUs;
    c.epoch_anchor_ns = kEpochNs;
    c.started_at_ns = kEpochNs;
    // Setting values are JSON text: "\"abc\"" is a JSON string and "2" a number.
    // OpenRefusalsAndWhatTheyLeave replaces one with bare abc to force a refusal.
    c.settings = {{"calibration.sha256", "\"abc\""}, {"recording.format_version", "2"}};
    return c;
  }

  // Turns a finished file into a JSON report without going through the recorder's own writer code.
  static base::json::Value read_back(const fs::path& file) { return test_support::read_with_independent_reader(file); }

  // Returns pointers into report, so the report must outlive the returned vector.
  static std::vector<const base::json::Value*> on_topic(const base::json::Value& report, const std::string& topic) {
    std::vector<const base::json::Value*> out;
    for (const auto& m : report["messages"])
      if (m["topic"] == topic) out.push_back(&m);
    return out;
  }

  fs::path dir_;
};

TEST_F(RecorderTest, StartedAndStoppedAtOnceWithACalibration) {
  auto opened = open_recorder(config("take1", true));
  ASSERT_TRUE(opened.has_value());
  Recorder& r = **opened;
  EXPECT_EQ(r.final_path, dir_ / "take1.mcap");
  EXPECT_TRUE(fs::exists(dir_ / "take1.mcap.part"));
  // The stop event must be written while the recorder is still Recording; finish_recorder moves it
  // to Incomplete, as the next refused write shows.
  ASSERT_TRUE(write_session_event(r, SessionState::clean_stop, "KVZ00112233445566AA", kEpochNs + 5, "", std::nullopt));
  ASSERT_TRUE(finish_recorder(r).has_value());
  EXPECT_EQ(write_session_event(r, SessionState::clean_stop, "x", 1, "", std::nullopt).error().text(),
            "recorder is Incomplete, expected Recording");
  // Only the rename makes the state finalized and removes the .part file.
  ASSERT_TRUE(rename_recording_into_place(r).has_value());
  EXPECT_EQ(r.state, RecorderState::finalized);
  EXPECT_FALSE(fs::exists(dir_ / "take1.mcap.part"));

  const auto report = read_back(dir_ / "take1.mcap");
  EXPECT_EQ(report["profile"], "vorlix.stereo.v2");
  const char* topics[] = {"/vorlix/depth/image_raw", "/vorlix/left_ir/image_compressed",
                          "/vorlix/right_ir/image_compressed", "/vorlix/frame_sets", "/vorlix/device_info",
                          "/vorlix/events/discontinuity", "/vorlix/session", "/vorlix/settings",
                          "/vorlix/depth/camera_info", "/vorlix/left_ir/camera_info", "/vorlix/right_ir/camera_info",
                          "/vorlix/depth/points", "/vorlix/tf"};
  // Channel i uses schema_ids[i]; the three camera_info channels share schema 8 and the two
  // compressed IR channels share schema 2.
  const int schema_ids[] = {1, 2, 2, 3, 4, 5, 6, 7, 8, 8, 8, 9, 10};
  ASSERT_EQ(report["channels"].size(), 13u);
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(report["channels"][i]["id"], i);
    EXPECT_EQ(report["channels"][i]["topic"], topics[i]);
    EXPECT_EQ(report["channels"][i]["schemaId"], schema_ids[i]);
    EXPECT_EQ(report["channels"][i]["messageEncoding"], "protobuf");
    EXPECT_EQ(report["channels"][i]["schemaEncoding"], "protobuf");
  }
  ASSERT_EQ(report["attachments"].size(), 1u);
  // With a calibration, exactly one attachment is written, named after the calibration's sha256.
  EXPECT_EQ(report["attachments"][0]["name"], "calibration-" + r.three_d->calibration.sha256 + ".tar.gz");
  EXPECT_EQ(report["attachments"][0]["mediaType"], "application/gzip");

  const auto& m = report["messages"];
  // With no frame sets the recording holds only the three opening messages (device info, session
  // started, settings) plus the stop event.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0]["topic"], "/vorlix/device_info");
  EXPECT_EQ(m[0]["json"]["usbVendorId"], 0x7c3e);
  EXPECT_EQ(m[0]["json"]["firmwareVersion"], "1.2.3");
  EXPECT_EQ(m[1]["json"]["state"], "SESSION_STATE_STARTED");
  EXPECT_EQ(m[1]["json"]["deviceClockDomain"], "device_monotonic_us");
  EXPECT_EQ(m[1]["json"]["deviceAnchorUs"], std::to_string(kAnchorUs));
  EXPECT_EQ(m[2]["topic"], "/vorlix/settings");
  // Settings are published at started_at_ns, which config sets to kEpochNs.
  EXPECT_EQ(m[2]["publishTime"], std::to_string(kEpochNs));
  EXPECT_EQ(m[2]["json"]["values"][0]["key"], "calibration.sha256");
  EXPECT_EQ(m[3]["json"]["state"], "SESSION_STATE_CLEAN_STOP");
  // Only the started event carries the clock-domain fields.
  EXPECT_FALSE(m[3]["json"].contains("deviceClockDomain"));
  // The first message on every channel has sequence 0; the stop event is the
  // session channel's second.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m[i]["sequence"], 0);
  EXPECT_EQ(m[3]["sequence"], 1);
  // The discontinuity channel exists but has no messages, so it has no entry under topics.
  EXPECT_FALSE(report["topics"].contains("/vorlix/events/discontinuity"));
}

TEST_F(RecorderTest, FrameSetsBecomeImagesCloudsCalibrationsTransformsAndTheirFrameSet) {
  auto opened = open_recorder(config("frames.mcap", true));
  ASSERT_TRUE(opened.has_value());
  Recorder& r = **opened;
  for (std::uint64_t i = 0; i < 3; ++i) {
    // Frame sets are 33'333 µs apart on the device clock, and each is logged at kEpochNs + 7.
    auto written = write_frame_set(r, frame_set(100 + i, kAnchorUs + i * 33'333, 640, 480, 640, 400, kEpochNs + 7));
    ASSERT_TRUE(written.has_value()) << written.error().text();
  }
  // Infrared of another size: refused before anything of it is written.
  EXPECT_EQ(write_frame_set(r, frame_set(200, kAnchorUs + 200'000, 640, 480, 1280, 800, kEpochNs)).error().text(),
            "recording geometry failed: raw IR geometry differs from calibration");
  // One microsecond before the anchor: the offset would be negative, so the set is refused.
  EXPECT_EQ(write_frame_set(r, frame_set(201, kAnchorUs - 1, 640, 480, 640, 400, kEpochNs)).error().text(),
            "device timestamp precedes the session clock anchor");
  auto missing = frame_set(202, kAnchorUs, 640, 480, 640, 400, kEpochNs);
  // Dropping right_ir from both the selection and the members makes the set consistent with itself
  // but not with the recording's all-streams selection.
  missing.streams.right_ir = false;
  missing.members.pop_back();
  EXPECT_EQ(write_frame_set(r, missing).error().text(), "frame set selection differs from the recording selection");
  ASSERT_TRUE(finish_recorder(r).has_value());
  ASSERT_TRUE(rename_recording_into_place(r).has_value());

  const auto report = read_back(dir_ / "frames.mcap");
  const auto depth = on_topic(report, "/vorlix/depth/image_raw");
  const auto frame_sets = on_topic(report, "/vorlix/frame_sets");
  ASSERT_EQ(depth.size(), 3u);
  ASSERT_EQ(frame_sets.size(), 3u);  // every image has its FrameSet, and nothing of the refused ones
  EXPECT_EQ(on_topic(report, "/vorlix/left_ir/image_compressed").size(), 3u);
  EXPECT_EQ(on_topic(report, "/vorlix/depth/points").size(), 3u);
  // Two transforms per frame set (depth and right IR): 3 × 2 = 6.
  EXPECT_EQ(on_topic(report, "/vorlix/tf").size(), 6u);
  EXPECT_EQ((*depth[0])["json"]["step"], 1280);  // 640 × 480 Depth16
  EXPECT_EQ((*depth[0])["json"]["encoding"], "16UC1");
  // 640 × 480 pixels × 2 bytes = 614'400; the step is 640 × 2 = 1280.
  EXPECT_EQ((*depth[0])["byteLengths"]["data"], 614'400);
  EXPECT_EQ((*depth[0])["json"]["frameId"], "vorlix_depth");
  EXPECT_EQ((*depth[1])["sequence"], 1);
  // The second set's device time is kAnchorUs + 33'333 µs, so its publish time is kEpochNs +
  // 33'333 × 1000 ns.
  EXPECT_EQ((*depth[1])["publishTime"], std::to_string(kEpochNs + 33'333'000));
  // The log time is the receive time passed to frame_set, not a value derived from the device
  // clock.
  EXPECT_EQ((*depth[1])["logTime"], std::to_string(kEpochNs + 7));

  const auto& fs0 = (*frame_sets[0])["json"];
  EXPECT_EQ(fs0["frameSetId"], "100");
  EXPECT_EQ(fs0["complete"], true);
  ASSERT_EQ(fs0["members"].size(), 3u);
  EXPECT_EQ(fs0["members"][0]["stream"], "STREAM_DEPTH");
  // The fixture gives member sequences id × 3, id × 3 + 1 and id × 3 + 2; for id 100 the depth
  // member's is 300.
  EXPECT_EQ(fs0["members"][0]["sequence"], "300");
  EXPECT_EQ(fs0["members"][2]["channel"], "/vorlix/right_ir/image_compressed");
  EXPECT_EQ(fs0["selectedStreams"].size(), 3u);

  const auto infos = on_topic(report, "/vorlix/depth/camera_info");
  const auto& info = (*infos[0])["json"];
  EXPECT_EQ(info["distortionModel"], "plumb_bob");
  EXPECT_EQ(info["D"].size(), 5u);
  EXPECT_EQ(info["P"].size(), 12u);
  EXPECT_EQ(info["K"][2], 320);
  // The depth camera_info uses a five-coefficient plumb_bob model; the IR ones use kannala_brandt
  // for the four-coefficient fixture distortion.
  EXPECT_EQ((*on_topic(report, "/vorlix/left_ir/camera_info")[0])["json"]["distortionModel"], "kannala_brandt");

  const auto tf = on_topic(report, "/vorlix/tf");
  EXPECT_EQ((*tf[0])["json"]["childFrameId"], "vorlix_depth");
  EXPECT_EQ((*tf[0])["json"]["rotation"]["w"], 1);
  const auto& right = (*tf[1])["json"];
  EXPECT_EQ(right["childFrameId"], "vorlix_right_ir");
  EXPECT_EQ(right["parentFrameId"], "vorlix_left_ir");
  // The fixture's stereo translation of -50 mm along x is stored as +0.05 m, a sign flip and a
  // conversion to metres.
  EXPECT_DOUBLE_EQ(right["translation"]["x"].get<double>(), 0.05);  // T = (-50, 0, 0) mm
  // Zero components are left out of the JSON, so y is absent rather than 0.
  EXPECT_FALSE(right["translation"].contains("y"));
}

TEST_F(RecorderTest, WithoutACalibrationEachFrameSetIsFourMessages) {
  auto opened = open_recorder(config("plain.mcap", false));
  ASSERT_TRUE(opened.has_value());
  Recorder& r = **opened;
  ASSERT_TRUE(write_frame_set(r, frame_set(5, kAnchorUs, 1280, 800, 1280, 800, kEpochNs)).has_value());
  ASSERT_TRUE(finish_recorder(r).has_value());
  ASSERT_TRUE(rename_recording_into_place(r).has_value());
  const auto report = read_back(dir_ / "plain.mcap");
  // Without a calibration the camera_info, points and tf channels are left out: 8 channels instead
  // of 13.
  EXPECT_EQ(report["channels"].size(), 8u);
  // Three opening messages plus depth, left IR, right IR and frame set.
  EXPECT_EQ(report["statistics"]["messageCount"], "7");  // three first messages + four
  const auto big = on_topic(report, "/vorlix/depth/image_raw");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ((*big[0])["json"]["step"], 2560);
  // 1280 × 800 × 2 = 2'048'000 bytes; step 1280 × 2 = 2560.
  EXPECT_EQ((*big[0])["byteLengths"]["data"], 1280 * 800 * 2);
  EXPECT_TRUE(report["attachments"].empty());
}

TEST_F(RecorderTest, DestinationRules) {
  struct Case {
    const char* requested;
    const char* final_name;  // nullptr: DestinationInvalid
  };
  // The .mcap extension is matched without regard to case and normalised to lower case; any other
  // extension, or a trailing dot, is refused; a trailing slash is dropped; a leading dot is kept
  // as part of the name.
  const Case cases[] = {{"take1", "take1.mcap"},   {"take1.MCAP", "take1.mcap"}, {"take1.mcap", "take1.mcap"},
                        {"take1.bag", nullptr},     {"take1.", nullptr},          {"take1/", "take1.mcap"},
                        {".hidden", ".hidden.mcap"}, {"a.b.Mcap", "a.b.mcap"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto path = recording_final_path(dir_ / c.requested);
    if (c.final_name) {
      ASSERT_TRUE(path.has_value());
      EXPECT_EQ(*path, dir_ / c.final_name);
    } else {
      EXPECT_FALSE(path.has_value());
    }
  }
  auto bag = open_recorder(config("take1.bag", false));
  ASSERT_FALSE(bag.has_value());
  EXPECT_TRUE(std::holds_alternative<DestinationInvalid>(bag.error()));
  // A destination refused by its name leaves nothing behind, not even a .part file.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(RecorderTest, OpenRefusalsAndWhatTheyLeave) {
  auto text = [](const OpenRecorderError& e) {
    return std::holds_alternative<RecordingError>(e) ? std::get<RecordingError>(e).text() : "destination";
  };
  std::ofstream(dir_ / "exists.mcap") << "old";
  // An existing final file is reported with the recorder's own message before any .part file is
  // created.
  EXPECT_EQ(text(open_recorder(config("exists", false)).error()),
            "recording I/O failed: final MCAP destination already exists");
  std::ofstream(dir_ / "partial.mcap.part") << "someone's";
  // An existing .part file makes creation fail with EEXIST, so the part file must be created
  // exclusively, never truncated.
  EXPECT_EQ(text(open_recorder(config("partial", false)).error()),
            "recording I/O failed: File exists (os error 17)");
  // Missing parent directories are not created.
  EXPECT_EQ(text(open_recorder(config("missing/dir/take", false)).error()),
            "recording I/O failed: No such file or directory (os error 2)");
  auto empty = config("empty", false);
  empty.selection = {};
  EXPECT_EQ(text(open_recorder(empty).error()), "recording selection cannot be empty");

  // A setting that is not JSON: the key is named, the partial file stays.
  auto bad = config("badsetting", false);
  bad.settings["calibration.sha256"] = "abc";
  EXPECT_EQ(text(open_recorder(bad).error()), "setting calibration.sha256 does not contain valid JSON");
  // The settings are checked after the .part file is created, so this refusal leaves it in place
  // and no final file.
  EXPECT_TRUE(fs::exists(dir_ / "badsetting.mcap.part"));
  EXPECT_FALSE(fs::exists(dir_ / "badsetting.mcap"));
  // The other process's .part file from the earlier refusal is still there.
  EXPECT_EQ(std::ifstream(dir_ / "partial.mcap.part").rdbuf() != nullptr, true);
}

TEST_F(RecorderTest, TheFinalRenameNeverReplacesAFileThatAppeared) {
  auto opened = open_recorder(config("race", false));
  ASSERT_TRUE(opened.has_value());
  Recorder& r = **opened;
  // The final name appears between open and rename; the rename must refuse it rather than
  // overwrite it.
  std::ofstream(dir_ / "race.mcap") << "appeared meanwhile";
  ASSERT_TRUE(finish_recorder(r).has_value());
  EXPECT_EQ(rename_recording_into_place(r).error().text(),
            "recording I/O failed: final MCAP destination already exists");
  // A refused rename leaves the recorder Incomplete and its .part file in place, so the rename can
  // be tried again.
  EXPECT_EQ(r.state, RecorderState::incomplete);
  EXPECT_TRUE(fs::exists(dir_ / "race.mcap.part"));
  std::ifstream in(dir_ / "race.mcap");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "appeared meanwhile");
}

// Stands in for fsync: always fails with EIO, and the test installs it after finish_recorder so
// only the directory sync in the rename is affected.
int directory_sync_fails(int) {
  errno = EIO;
  return -1;
}

// The rename went through, the folder's flush did not: the recording is
// saved under its final name, with a warning instead of an error.
TEST_F(RecorderTest, AFolderFlushThatFailsAfterTheRenameLeavesTheRecordingSavedWithAWarning) {
  auto opened = open_recorder(config("unflushed", false));
  ASSERT_TRUE(opened.has_value());
  Recorder& r = **opened;
  ASSERT_TRUE(finish_recorder(r).has_value());
  base::FileOps ops = base::real_file_ops();
  ops.fsync = directory_sync_fails;
  // file_ops points at a local; it must stay alive until the recorder's last use of it.
  r.file_ops = &ops;
  auto renamed = rename_recording_into_place(r);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().text();
  const std::string final_path = (dir_ / "unflushed.mcap").string();
  // On success the rename returns an optional warning; here it names the final path twice and
  // carries the errno text.
  EXPECT_EQ(*renamed, fmt::format("recording written to {0}, but it may not be on disk yet: cannot sync directory "
                                  "of {0}: Input/output error (os error 5)",
                                  final_path));
  EXPECT_EQ(r.state, RecorderState::finalized);
  EXPECT_TRUE(fs::exists(final_path));
  EXPECT_FALSE(fs::exists(final_path + ".part"));
}

// A file system with neither RENAME_NOREPLACE nor hard links (VirtualBox's
// shared folders): the recording still takes its name, and still never
// replaces one.
TEST_F(RecorderTest, WithoutRenameNoReplaceOrHardLinksTheRecordingStillTakesItsName) {
  // File operations limited to what such a file system offers, used for the rename only.
  const base::FileOps ops = base::test_support::without_rename_noreplace_or_hard_links();
  struct Case {
    const char* name;
    bool name_taken;
    std::string answer;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases{
      {"take1", false, "finalized", {"take1.mcap"}},
      {"take2", true, "recording I/O failed: final MCAP destination already exists", {"take2.mcap", "take2.mcap.part"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    // Each case gets its own folder, so its listing shows only that case's files.
    fs::create_directory(folder);
    RecorderConfig take = config(c.name, false);
    take.destination = folder / c.name;
    auto opened = open_recorder(take);
    ASSERT_TRUE(opened.has_value());
    Recorder& r = **opened;
    r.file_ops = &ops;
    ASSERT_TRUE(finish_recorder(r).has_value());
    // The final name is taken only after finish_recorder, so the rename fallback must detect it
    // itself.
    if (c.name_taken) std::ofstream(folder / (std::string(c.name) + ".mcap")) << "appeared meanwhile";
    auto renamed = rename_recording_into_place(r);
    EXPECT_EQ(renamed ? (r.state == RecorderState::finalized ? "finalized" : "not finalized") : renamed.error().text(),
              c.answer);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    // Sorted, because directory order is unspecified.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
}

// Folders that refuse one kind of access.
TEST_F(RecorderTest, AFolderItsUserMayOnlyWriteIntoStillGetsTheFinishedRecording) {
  const auto user = lq::testing::folder_user();
  if (!user) GTEST_SKIP() << "running as root without a user \"nobody\" to run the recorder as";
  // dir_ from mkdtemp is 0700; the other user needs search access to reach the case folders inside
  // it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  struct Case {
    const char* name;
    mode_t folder_mode;
    std::string answer;
    std::vector<std::string> left_in_folder;
  };
  const std::vector<Case> cases{
      {"write-only folder", 0333, "finalized", {"take1.mcap"}},
      {"read-only folder", 0555, "open: recording I/O failed: Permission denied (os error 13)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    RecorderConfig take = config("take1", false);
    take.destination = folder / "take1";
    // The recorder runs in a child process as the other user, and only its answer string comes
    // back to the test.
    const std::string answer = lq::testing::run_in_child_as(*user, [&]() -> std::string {
      auto opened = open_recorder(take);
      if (!opened) {
        return "open: " + (std::holds_alternative<RecordingError>(opened.error())
                               ? std::get<RecordingError>(opened.error()).text()
                               : std::string("destination"));
      }
      Recorder& r = **opened;
      if (auto finished = finish_recorder(r); !finished) return "finish: " + finished.error().text();
      auto renamed = rename_recording_into_place(r);
      if (!renamed) return "rename: " + renamed.error().text();
      // A warning from the rename is reported as its own answer, not as finalized.
      if (renamed->has_value()) return "warning: " + **renamed;
      return r.state == RecorderState::finalized ? "finalized" : "not finalized";
    });
    EXPECT_EQ(answer, c.answer);
    // Restores the folder's mode so the test can list it and TearDown can remove it.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    // Not sorted: each case leaves at most one entry.
    EXPECT_EQ(left, c.left_in_folder);
  }
}

}  // namespace
}  // namespace recording
