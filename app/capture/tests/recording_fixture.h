#pragma once
// A real live session on the simulated camera with the real recording
// behind it, driven through the dispatcher; each test has its own folder,
// which is also the TMPDIR the calibration snapshot works in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "app/capture/mcap_recording.h"
#include "app/live_session/tests/live_fixture.h"
#include "app/shell/tests/sessionless_sides.h"
#include "app/recording/tests/independent_reader.h"
#include "base/json.h"

namespace capture::testing_support {

namespace fs = std::filesystem;

// The file names in `dir`, sorted.
inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.insert(entry.path().filename().string());
  return out;
}

inline std::size_t calibration_directories_in(const fs::path& dir) {
  std::size_t count = 0;
  for (const std::string& name : names_in(dir)) count += name.starts_with("kvz-calibration-");
  return count;
}

// The messages of the reader's report on one topic, in file order; they
// point into `report`, which must outlive them.
inline std::vector<const base::json::Value*> on_topic(const base::json::Value& report, std::string_view topic) {
  std::vector<const base::json::Value*> out;
  for (const auto& m : report["messages"])
    if (m["topic"] == topic) out.push_back(&m);
  return out;
}

// A JSON reply's value ("json {...}" → {...}); null for anything else.
inline base::json::Value reply_value(const std::string& reply) {
  if (!reply.starts_with("json ")) return nullptr;
  return base::json::parse_strict(reply.substr(5)).value_or(nullptr);
}

class RecordingOnSimulatedCamera : public live::LiveOnSimulatedCamera {
 protected:
  explicit RecordingOnSimulatedCamera(kvz::sim::CameraConfig camera = lossless_camera())
      : LiveOnSimulatedCamera(std::move(camera), [](const std::shared_ptr<live::SdkLiveSession>& live) {
          return std::make_shared<shell::testing_sides::WithoutProbe<McapRecording>>(
              std::shared_ptr<live::LiveSessionSlot>(live, &live->slot()));
        }) {}

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lq-recording-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    previous_tmpdir_ = ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }

  void TearDown() override {
    (void)harness_.states->native->recording->stop_any_recording();
    LiveOnSimulatedCamera::TearDown();
    EXPECT_EQ(calibration_directories_in(dir_), 0u) << "a calibration snapshot left its directory";
    if (previous_tmpdir_) {
      ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  McapRecording& recording() { return dynamic_cast<McapRecording&>(*harness_.states->native->recording); }

  // Session "1" at 640×400 (the size the camera is calibrated at), streaming.
  void start_streaming() {
    ASSERT_EQ(start(depth_request()), "json \"1\"");
    ASSERT_TRUE(eventually([&] {
      auto set = live::current_frame_set(slot(), "1");
      return set && set->has_value();
    }));
  }

  std::string start_recording(const std::string& destination_json, const std::string& session_id = "1",
                              const std::string& serial = "") {
    return call("start_recording",
                fmt::format(R"({{"state":null,"request":{{"sessionId":"{}","serial":"{}","destination":{}}}}})",
                            session_id, serial.empty() ? serial_ : serial, destination_json));
  }
  std::string start_recording_to(const std::string& name) { return start_recording(quoted(dir_ / name)); }
  std::string recording_status(const std::string& session_id = "1") {
    return call("get_recording_status", R"({"state":null,"sessionId":")" + session_id + "\"}");
  }
  std::string stop_recording(const std::string& session_id = "1") {
    return call("stop_recording", R"({"state":null,"sessionId":")" + session_id + "\"}");
  }

  // Polls until the status shows at least `count` frame sets written, as
  // long as the session takes frames or the recording writes sets (a
  // recording fed by hand has no camera behind it).
  base::json::Value wait_for_written(std::uint64_t count) {
    base::json::Value status, last_seen;
    std::uint64_t written = 0;
    const lq::testing::WaitOutcome outcome = lq::testing::wait_on_progress(
        [&] {
          status = reply_value(recording_status());
          if (!status.is_object()) return false;
          last_seen = status;
          written = std::stoull(status["writtenFrameSets"].get<std::string>());
          return written >= count;
        },
        {"the frames the live session took and the sets the recording wrote",
         [&] { return frames_read() + written; }},
        {.budget = 1800});
    EXPECT_TRUE(outcome) << outcome.stopped << ": " << base::json::dump_compact(last_seen);
    return status;
  }

  // Polls until the recording has ended by itself; answers that first
  // answer (active false).
  base::json::Value wait_for_end() {
    base::json::Value status;
    EXPECT_TRUE(eventually([&] {
      status = reply_value(recording_status());
      return !status.is_object() || !status["active"].get<bool>();
    })) << base::json::dump_compact(status);
    return status;
  }

  static std::string quoted(const fs::path& path) { return base::json::dump_compact(base::json::Value(path.string())); }

  fs::path dir_;
  std::optional<std::string> previous_tmpdir_;
};

}  // namespace capture::testing_support
