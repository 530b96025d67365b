// The accuracy probe through the dispatcher, on a live session of the
// simulated camera looking at its flat scene (1000 mm, with a block of 0 and
// one of 65535 in the top corners).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/accuracy/probe.h"
#include "app/live_session/tests/live_fixture.h"
#include "app/shell/tests/contract_check.h"

namespace accuracy {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using shell::testing_dispatch::Replies;

TEST(ProbeBounds, DefaultsAndLimits) {
  struct Case {
    std::optional<std::uint32_t> frames, warmup;
    std::uint32_t want_frames, want_warmup;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, 120, 10}, {5, 100, 10, 60},  {1000, 0, 600, 0},
                        {10, 60, 10, 60},                       {600, 61, 600, 60}, {4294967295u, 4294967295u, 600, 60}};
  for (const Case& c : cases) {
    const ProbeBounds bounds = probe_bounds(c.frames, c.warmup);
    EXPECT_EQ(bounds.frames, c.want_frames);
    EXPECT_EQ(bounds.warmup_frames, c.want_warmup);
  }
  EXPECT_DOUBLE_EQ(capture_deadline_s(probe_bounds(std::nullopt, std::nullopt)), 50.5);
  EXPECT_DOUBLE_EQ(capture_deadline_s(probe_bounds(600, 60)), 236);
}

fs::path station_root() { return fs::temp_directory_path() / ("lq-accuracy-" + std::to_string(::getpid())); }

// Set before main, while the process has one thread: setenv beside the SDK's
// threads would race their getenv.
const bool kStationConfigSet = [] {
  return ::setenv("VORLIX_STATION_CONFIG", (station_root() / "scripts" / "config.kelmor.toml").c_str(), 1) == 0;
}();

// The station configuration that VORLIX_STATION_CONFIG names: the reports go
// to {root}/out/accuracy, the runs live under {root}/out/station.
class StationFixture {
 public:
  StationFixture() {
    EXPECT_TRUE(kStationConfigSet);
    fs::remove_all(root_);
    fs::create_directories(root_ / "scripts");
    std::ofstream(root_ / "scripts" / "config.kelmor.toml") << "# fixture\n";
  }
  ~StationFixture() { fs::remove_all(root_); }
  fs::path run(const std::string& name, const std::string& status, std::optional<double> baseline) {
    const fs::path dir = root_ / "out" / "station" / name;
    fs::create_directories(dir / "calib");
    std::ofstream(dir / "run_manifest.json") << R"({"status":")" << status << R"(","finished_unix_s":1700000000})";
    if (baseline) std::ofstream(dir / "calib" / "quality_report.json") << R"({"baseline_mm":)" << *baseline << "}";
    return dir;
  }
  fs::path reports() const { return root_ / "out" / "accuracy"; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_ = station_root();
};

class HolesOnCamera : public live::LiveOnSimulatedCamera {
 protected:
  HolesOnCamera() : live::LiveOnSimulatedCamera(holed_camera()) { use_timing(kPatient); }
  // The product's 3 s where a test is about the stall rule; elsewhere long
  // enough that a sanitizer build on a loaded machine, whose simulated camera
  // can pause for seconds, never stops a capture early.
  static constexpr ProbeTiming kProduct{};
  static constexpr ProbeTiming kPatient{std::chrono::seconds(30), 5.0};
  void use_timing(ProbeTiming timing) {
    harness_.states->native->recording = std::make_shared<WithAccuracyProbe<shell::testing_sides::NoRecording>>(timing);
  }
  static kvz::sim::CameraConfig holed_camera() {
    auto config = lossless_camera();
    config.depth_scene.holes = true;
    return config;
  }

  static std::string probe_args(const std::string& fields) {
    return R"({"state":null,"runtime":null,"request":{"sessionId":"1",)" + fields + "}}";
  }
  // Sends the probe; its answer arrives in `replies`.
  void send_probe(const std::string& fields, Replies& replies) {
    ASSERT_TRUE(harness_.call("run_accuracy_probe", probe_args(fields), replies));
  }
  // Waits for a probe's answer: a capture may stall for three seconds and a
  // sanitizer build on a loaded machine runs slowly.
  static std::string answer_of(Replies& replies) {
    for (int i = 0; i < 2400 && replies.now().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto answers = replies.now();
    return answers.empty() ? std::string("no answer") : shell::testing_dispatch::describe(answers.front().reply);
  }
  std::string probe(const std::string& fields) {
    Replies replies;
    send_probe(fields, replies);
    return answer_of(replies);
  }
  static Value result_of(const std::string& reply) {
    EXPECT_TRUE(reply.starts_with(R"(json {"ok":true,"result":)")) << reply;
    auto parsed = base::json::parse_strict(reply.substr(5));
    return parsed && parsed->contains("result") ? parsed->at("result") : Value();
  }
  // Starts a depth session and waits for its first frame set: the probe's
  // three-second stall rule counts from its own start, and a sanitizer build
  // on a loaded machine can take longer than that to deliver a first frame.
  void start_streaming() {
    ASSERT_EQ(start(depth_request()), "json \"1\"");
    ASSERT_TRUE(eventually([&] {
      auto set = live::current_frame_set(slot(), "1");
      return set && set->has_value();
    }));
  }
  std::string progress() { return call("accuracy_probe_progress", R"({"state":null,"sessionId":"1"})"); }
  std::uint32_t frames_used_now() {
    auto parsed = base::json::parse_strict(progress().substr(5));
    if (!parsed || !parsed->contains("result")) return 0;
    return parsed->at("result").at("framesUsed").get<std::uint32_t>();
  }
};

TEST_F(HolesOnCamera, MeasuresTheSceneAndKeepsTheReport) {
  StationFixture station;
  start_streaming();
  // The top 40 rows across the whole frame: both hole blocks are inside.
  const std::string reply =
      probe(R"("left":0,"top":0,"width":640,"height":40,"frames":30,"warmupFrames":5,"baselineMm":50,)"
            R"("currentDistanceMm":990)");
  const Value report = result_of(reply);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report.at("framesCaptured"), 35);
  EXPECT_EQ(report.at("framesUsed"), 30) << report.value("note", "");
  EXPECT_EQ(report.at("pixelCount"), 25600);
  EXPECT_NEAR(report.at("planeDepthMm").get<double>(), 1000, 1);
  EXPECT_DOUBLE_EQ(report.at("validRatio").get<double>(), 1 - 128.0 / 25600);
  EXPECT_NEAR(report.at("zErrorMm").get<double>(), 10, 1);
  EXPECT_EQ(report.at("baselineSource"), "manual");
  EXPECT_EQ(report.at("baselineMm"), 50.0);
  EXPECT_FALSE(report.contains("note"));
  EXPECT_EQ(report.at("intrinsics").at("fx"), 400.0);

  // The file holds the answer without "savedTo", two-space JSON, no newline.
  ASSERT_TRUE(report.contains("savedTo"));
  const fs::path saved = report.at("savedTo").get<std::string>();
  EXPECT_EQ(saved.parent_path(), station.reports());
  EXPECT_THAT(saved.filename().string(), testing::MatchesRegex("accuracy-[0-9]+\\.json"));
  std::stringstream file;
  file << std::ifstream(saved).rdbuf();
  Value without = report;
  without.erase("savedTo");
  EXPECT_EQ(file.str(), base::json::dump_pretty(without));
  EXPECT_EQ(std::distance(fs::directory_iterator(station.reports()), fs::directory_iterator()), 1);

  // Idle again once the probe has ended: false with zero counts.
  const std::string idle = progress();
  EXPECT_EQ(idle, R"(json {"ok":true,"result":{"framesRequested":0,"framesUsed":0,"running":false}})");
  shell::testing_contract::expect_replies_follow_contract({
      {"run_accuracy_probe", shell::JsonReply{reply.substr(5)}},
      {"accuracy_probe_progress", shell::JsonReply{idle.substr(5)}},
  });
}

TEST_F(HolesOnCamera, BaselineFromTheRequestOrTheNewestStationCalibration) {
  StationFixture station;
  const fs::path older = station.run("20250101-000000", "succeeded", 48.25);
  const fs::path failed = station.run("20250301-000000", "failed", 47.0);
  start_streaming();
  struct Case {
    std::string baseline;  // the request's field, "" for none
    std::optional<std::string> source;
    std::optional<double> baseline_mm;
  };
  const std::string from_run = "station calibration " + older.string();
  const Case cases[] = {
      {R"(,"baselineMm":51.5)", "manual", 51.5},
      {R"(,"baselineMm":0)", from_run, 48.25},
      {R"(,"baselineMm":-3)", from_run, 48.25},
      {R"(,"baselineMm":null)", from_run, 48.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseline);
    const Value report = result_of(probe(R"("left":200,"top":100,"width":100,"height":100,"frames":10,)"
                                         R"("warmupFrames":0)" + c.baseline));
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report.at("baselineSource"), *c.source);
    EXPECT_EQ(report.at("baselineMm"), *c.baseline_mm);
    EXPECT_TRUE(report.at("reference").is_object());
  }
  // Without a successful run there is no baseline and no reference.
  fs::remove_all(older);
  const Value report = result_of(probe(R"("left":200,"top":100,"width":100,"height":100,"frames":10,"warmupFrames":0)"));
  ASSERT_TRUE(report.is_object());
  EXPECT_FALSE(report.contains("baselineSource"));
  EXPECT_TRUE(report.at("baselineMm").is_null());
  EXPECT_TRUE(report.at("reference").is_null());
  (void)failed;
}

TEST_F(HolesOnCamera, AReportFolderThatCannotBeMadeLeavesNoSavedTo) {
  StationFixture station;
  std::ofstream(station.root() / "out") << "a file where the folder should be";
  start_streaming();
  const Value report = result_of(probe(R"("left":200,"top":100,"width":50,"height":50,"frames":10,"warmupFrames":0)"));
  ASSERT_TRUE(report.is_object());
  EXPECT_FALSE(report.contains("savedTo"));
  // No warm-up: every frame taken is evaluated.
  EXPECT_EQ(report.at("framesCaptured"), 10);
  EXPECT_EQ(report.at("framesUsed"), 10);
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(HolesOnCamera, Failures) {
  StationFixture station;
  ASSERT_EQ(start(request(4, profile_index(4, 6), profile_index(2, 2), profile_index(3, 2))), "json \"1\"");
  const std::string pseudo = probe(R"("left":0,"top":0,"width":10,"height":10)");
  EXPECT_EQ(pseudo, R"(json {"error":"this depth stream has no intrinsics (the device reported no calibration), )"
                    R"(so mm coordinates cannot be converted","ok":false})");

  ASSERT_EQ(start(depth_request()), "json \"2\"");
  ASSERT_TRUE(eventually([&] {
    auto set = live::current_frame_set(slot(), "2");
    return set && set->has_value();
  }));
  const std::string stale = probe(R"("left":0,"top":0,"width":10,"height":10)");
  EXPECT_EQ(stale, R"(json {"error":"failed to get the session: live session was replaced","ok":false})");

  const auto on_two = [&](const std::string& fields) {
    Replies replies;
    EXPECT_TRUE(harness_.call("run_accuracy_probe",
                              R"({"state":null,"runtime":null,"request":{"sessionId":"2",)" + fields + "}}", replies));
    return answer_of(replies);
  };
  const std::string outside = on_two(R"("left":700,"top":0,"width":10,"height":10)");
  EXPECT_EQ(outside, R"(json {"error":"no depth frames were captured at all: depth frame geometry does not match )"
                     R"x(the ROI: roi outside the frame (frame 640×400 stride 1280, ROI 700+0 10×10)","ok":false})x");
  // The largest ROI the request can name: refused by the cut, and nothing
  // sized from it before.
  const long before = peak_rss_kib();
  const std::string huge = on_two(R"("left":0,"top":0,"width":4294967295,"height":4294967295)");
  EXPECT_EQ(huge, R"(json {"error":"no depth frames were captured at all: depth frame geometry does not match )"
                  R"x(the ROI: roi does not fit the frame (frame 640×400 stride 1280, ROI 0+0 4294967295×4294967295)",)x"
                  R"("ok":false})");
  EXPECT_LT(peak_rss_kib() - before, 256 * 1024);
  EXPECT_EQ(call("accuracy_probe_progress", R"({"state":null,"sessionId":"2"})"),
            R"(json {"ok":true,"result":{"framesRequested":0,"framesUsed":0,"running":false}})");
  shell::testing_contract::expect_replies_follow_contract({
      {"run_accuracy_probe", shell::JsonReply{pseudo.substr(5)}},
      {"run_accuracy_probe", shell::JsonReply{outside.substr(5)}},
  });
}

TEST_F(HolesOnCamera, StoppingTheSessionEndsTheCaptureByTheStallRule) {
  StationFixture station;
  use_timing(kProduct);
  start_streaming();
  Replies replies;
  send_probe(R"("left":100,"top":100,"width":200,"height":100,"warmupFrames":0)", replies);
  ASSERT_TRUE(eventually([&] { return frames_used_now() >= 5; }));
  const std::string running = progress();
  EXPECT_THAT(running, testing::MatchesRegex(
                           R"(json \{"ok":true,"result":\{"framesRequested":120,"framesUsed":[0-9]+,"running":true\}\})"));
  EXPECT_EQ(stop("1"), "json null");
  const Value report = result_of(answer_of(replies));
  ASSERT_TRUE(report.is_object());
  const auto used = report.at("framesUsed").get<std::uint32_t>();
  EXPECT_GE(used, 5u);
  EXPECT_LT(used, 120u);
  EXPECT_THAT(report.at("note").get<std::string>(),
              testing::StartsWith(fmt::format("stopped early ({} / 120 frames): no new depth frame within 3 s (", used)));
  shell::testing_contract::expect_replies_follow_contract({
      {"accuracy_probe_progress", shell::JsonReply{running.substr(5)}},
  });
}

TEST_F(HolesOnCamera, ASecondProbeReplacesTheFirstAndReachesItsTarget) {
  StationFixture station;
  // Long enough that the second never stalls on a slow camera, short enough
  // that the replaced first ends soon.
  use_timing(ProbeTiming{std::chrono::seconds(20), 5.0});
  start_streaming();
  Replies first, second;
  send_probe(R"("left":100,"top":100,"width":200,"height":100,"frames":600,"warmupFrames":0)", first);
  ASSERT_TRUE(eventually([&] { return frames_used_now() >= 3; }));
  send_probe(R"("left":100,"top":100,"width":200,"height":100,"frames":40,"warmupFrames":0)", second);
  const Value replaced = result_of(answer_of(first));
  const Value finished = result_of(answer_of(second));
  ASSERT_TRUE(replaced.is_object());
  ASSERT_TRUE(finished.is_object());
  EXPECT_THAT(replaced.at("note").get<std::string>(), testing::HasSubstr("no new depth frame within 20 s"));
  EXPECT_EQ(finished.at("framesUsed"), 40) << finished.value("note", "");
  EXPECT_FALSE(finished.contains("note"));
  EXPECT_EQ(progress(), R"(json {"ok":true,"result":{"framesRequested":0,"framesUsed":0,"running":false}})");
}

// Without a session the envelope says so; a probe body that throws is the
// command's rejection.
TEST(ProbeCommand, SessionlessOrFailedBodies) {
  shell::testing_dispatch::Harness harness;
  const std::string args = R"({"state":null,"runtime":null,"request":{"sessionId":"1","left":0,"top":0,"width":2,"height":2}})";
  harness.states->native->recording = std::make_shared<WithAccuracyProbe<shell::testing_sides::NoRecording>>();
  EXPECT_EQ(shell::testing_dispatch::only_reply(harness, "run_accuracy_probe", args),
            R"(json {"error":"failed to get the session: live session is not active","ok":false})");

  struct Throwing final : shell::testing_sides::NoRecording {
    std::expected<Value, std::string> run_accuracy_probe(const std::shared_ptr<shell::NativeState>&,
                                                         const shell::AccuracyProbeRequest&,
                                                         const std::optional<fs::path>&) override {
      throw std::runtime_error("boom");
    }
  };
  harness.states->native->recording = std::make_shared<Throwing>();
  EXPECT_EQ(shell::testing_dispatch::only_reply(harness, "run_accuracy_probe", args),
            R"(reject "accuracy sampling thread exited abnormally: boom")");
}

}  // namespace
}  // namespace accuracy
