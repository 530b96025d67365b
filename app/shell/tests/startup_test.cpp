/*
 * Checks the shell's startup and shutdown steps. run_sdk_apartment turns whatever its body sends,
 * or fails to send, into one SdkApartmentReport. make_native_state builds the state from such a
 * report, and release_native_state tears it down: it stops recording, then the live session, then
 * drops the SDK context, all within a time limit. look_at_recording_finish judges whether a
 * recording's file still gets on. choose_station_source installs a real station or the stub and
 * logs why, and autorun is parsed and started on its own thread. Fakes from testing_sides stand in
 * for the recording and live-session parts, and a memory Console catches what would go to a log
 * stream.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <future>
#include <mutex>
#include <pthread.h>
#include <chrono>
#include <string>
#include <thread>

#include "app/shell/native_state.h"
#include "app/shell/sdk_apartment.h"
#include "app/shell/window/setup_station.h"
#include "app/shell/tests/fake_live.h"
#include "app/shell/tests/memory_console.h"
#include "app/shell/tests/sessionless_sides.h"
#include "app/shell/tests/test_files.h"

namespace shell {
namespace {

using testing_console::Console;

// The report comes only from what the body sends. A sent report comes back as is. A body that
// returns or throws without sending yields the same fixed error text, and its exception never
// reaches the caller.
TEST(SdkApartment, TheReportOrWhyThereIsNone) {
  // One epoch is shared by all four runs, and only the last body bumps it. The final check of 1
  // therefore shows that the body gets this same shared_ptr, not a copy of its value.
  auto epoch = std::make_shared<DeviceChangeEpoch>(0);
  const SdkApartmentReport none = run_sdk_apartment(
      [](SdkReportSender sender, std::shared_ptr<DeviceChangeEpoch>) {
        sender.send(SdkApartmentReport{.sdk_error = "no camera SDK here", .context = nullptr, .monitor_warning = {}});
      },
      epoch);
  EXPECT_EQ(none.sdk_error, "no camera SDK here");
  EXPECT_EQ(none.context, nullptr);

  // The body ignores its sender and returns, so there is no report to pass on.
  const SdkApartmentReport silent = run_sdk_apartment([](SdkReportSender, std::shared_ptr<DeviceChangeEpoch>) {}, epoch);
  EXPECT_EQ(silent.sdk_error, "SDK apartment thread exited before reporting");

  // A throw ends like silence: the test sees the exit text, not the runtime_error.
  const SdkApartmentReport thrown = run_sdk_apartment(
      [](SdkReportSender, std::shared_ptr<DeviceChangeEpoch>) { throw std::runtime_error("boom"); }, epoch);
  EXPECT_EQ(thrown.sdk_error, "SDK apartment thread exited before reporting");

  // An empty SdkContext subclass, used only to send a non-null context.
  struct Context final : SdkContext {};
  const SdkApartmentReport ready = run_sdk_apartment(
      [](SdkReportSender sender, std::shared_ptr<DeviceChangeEpoch> shared) {
        // The bump comes before send, so it is visible once run_sdk_apartment has returned the
        // report.
        shared->fetch_add(1);
        sender.send(SdkApartmentReport{.sdk_error = {}, .context = std::make_shared<Context>(),
                                       .monitor_warning = "SDK device-change monitor is unavailable: x"});
      },
      epoch);
  // An absent sdk_error tests false, which is how a ready report differs from a failed one.
  EXPECT_FALSE(ready.sdk_error);
  EXPECT_NE(ready.context, nullptr);
  EXPECT_EQ(ready.monitor_warning, "SDK device-change monitor is unavailable: x");
  EXPECT_EQ(epoch->load(), 1u);
}

// Release must stop any recording first, then the live session, and only then let the SDK context
// go. Each fake appends its step to one shared list so the order can be compared at the end.
TEST(NativeStateRelease, StopsRecordingThenSessionThenReleasesTheSdk) {
  // The mutex lets steps be appended from whatever thread release_native_state runs its stops on.
  struct Order {
    std::mutex mutex;
    std::vector<std::string> steps;
    void add(std::string step) {
      std::lock_guard lock(mutex);
      steps.push_back(std::move(step));
    }
  };
  auto order = std::make_shared<Order>();
  struct Recording final : testing_sides::NoRecording {
    std::shared_ptr<Order> order;
    // Records the step and answers that no recording was active.
    std::expected<std::optional<base::json::Ordered>, CommandError> stop_any_recording() override {
      order->add("recording");
      return std::nullopt;
    }
    // Required overrides that add no step.
    std::expected<base::json::Ordered, CommandError> stop_session_recording(std::string_view) override {
      return nullptr;
    }
    std::expected<base::json::Ordered, CommandError> recording_status(std::string_view) override { return nullptr; }
  };
  // Every frame, render and point-cloud call fails as not active. Only stop_current_session takes
  // part in the order.
  struct Live final : testing_sides::SessionlessLive {
    std::shared_ptr<Order> order;
    std::expected<Bytes, LiveSessionError> copy_latest_stream_frame(std::string_view, std::uint32_t,
                                                                    std::string_view) override {
      return std::unexpected(live_error::NotActive{});
    }
    std::expected<Bytes, DepthRenderFailure> render_depth_rgba(std::string_view, std::uint32_t, std::string_view,
                                                               std::string_view, std::string_view) override {
      return std::unexpected(RenderOptionsInvalid{});
    }
    std::expected<Bytes, LiveSessionError> live_point_cloud(std::string_view, std::string_view, std::uint32_t,
                                                            std::uint32_t, std::uint32_t) override {
      return std::unexpected(live_error::NotActive{});
    }
    std::expected<std::optional<AccuracyCounters>, LiveSessionError> accuracy_probe_progress(
        std::string_view) override {
      return std::nullopt;
    }
    void stop_current_session() override { order->add("session"); }
  };
  // The destructor records "sdk", so that step appears only when the last owner of the context
  // lets it go.
  struct Context final : SdkContext {
    std::shared_ptr<Order> order;
    ~Context() override { order->add("sdk"); }
  };
  auto recording = std::make_shared<Recording>();
  recording->order = order;
  auto live = std::make_shared<Live>();
  live->order = order;
  // The test's own pointer is moved into the report below. The native state then holds the only
  // reference, so "sdk" can only be recorded by release dropping it.
  auto context = std::make_shared<Context>();
  context->order = order;
  auto state = make_native_state(SdkApartmentReport{.sdk_error = {}, .context = std::move(context), .monitor_warning = {}},
                                 std::make_shared<DeviceChangeEpoch>(0),
                                 testing_sides::sessionless_parts({.live_session = live, .recording = recording}));
  // True means all three steps ended inside the two seconds.
  ASSERT_TRUE(release_native_state(state, std::chrono::seconds(2)));
  EXPECT_EQ(order->steps, (std::vector<std::string>{"recording", "session", "sdk"}));
}

// A recording stop that never returns on its own must not hold release past its limit.
// release_native_state gives up and returns false, leaving the stop running on its thread.
TEST(NativeStateRelease, ABoundedWaitGivesUpOnAStuckStop) {
  struct Stuck final : testing_sides::NoRecording {
    // Set by the test only after release has returned. Until then stop_any_recording polls every 5
    // ms.
    std::atomic<bool> release{false};
    std::expected<std::optional<base::json::Ordered>, CommandError> stop_any_recording() override {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::nullopt;
    }
    std::expected<base::json::Ordered, CommandError> stop_session_recording(std::string_view) override {
      return nullptr;
    }
    std::expected<base::json::Ordered, CommandError> recording_status(std::string_view) override { return nullptr; }
  };
  auto stuck = std::make_shared<Stuck>();
  // An empty report carries neither a context nor an error.
  auto state = make_native_state(SdkApartmentReport{}, std::make_shared<DeviceChangeEpoch>(0),
                                 testing_sides::sessionless_parts({.recording = stuck}));
  // The stop is still spinning when the 50 ms run out, so release reports failure.
  EXPECT_FALSE(release_native_state(state, std::chrono::milliseconds(50)));
  stuck->release = true;  // lets the left-behind thread end before the test does
  // 30 ms is several 5 ms polls, time for the spinning stop to see the flag and return.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// A table of single looks at a recording's file. Each case gives the previous progress, how long
// the file has been quiet, how long the current call has run, whether the stop returned, and the
// new progress. It expects a verdict and says which watch times are reset to now.
TEST(NativeStateRelease, ALookAtTheRecordingFinish) {
  using namespace std::chrono_literals;
  // An hour past the clock's zero, so subtracting up to five minutes for last_moved and call_began
  // never reaches below the clock's zero point.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  constexpr auto kLimit = 10'000ms;
  // For a 10 s limit one call counts as progress for 5 minutes, 30 times the limit. The hang cases
  // in the next test use 100 ms and print 3000 ms, the same ratio.
  constexpr auto kLongestCall = longest_counted_call(kLimit);
  static_assert(kLongestCall == 5min, "the application's limit lets one call count for five minutes");
  // RecordingFileProgress is built as {value, flush under way, write under way}. A third member of
  // true marks a write.
  struct Case {
    const char* what;
    RecordingFileProgress before;
    std::chrono::milliseconds quiet;  // since the file last moved
    std::chrono::milliseconds call;   // since the write or flush under way at `before` was first seen
    bool stopped;
    RecordingFileProgress now;
    RecordingFinish verdict;
    // Whether watch.last_moved is reset to the look's time.
    bool counts_as_moved;
    // Whether watch.call_began is reset to the look's time.
    bool starts_a_call;
  };
  // Worked boundaries follow. A write with no new bytes stays under_way at kLongestCall minus 1 ms
  // and turns held at exactly kLongestCall. Quiet of 9 999 ms is under_way, while 10 000 ms is
  // stalled, so the limit itself counts as stalled. A value going 5 to 9, or a flush or write flag
  // newly set, starts a new call at t0. A flag dropping with the value unchanged (6 to 6) is not
  // progress and ends stalled.
  const Case cases[] = {
      {"the stop returned", {5, false}, 60'000ms, 0ms, true, {5, false}, RecordingFinish::done, false, false},
      {"bytes keep coming", {5, false}, 9'000ms, 0ms, false, {9, false}, RecordingFinish::under_way, true, false},
      {"bytes after a long quiet", {5, false}, 60'000ms, 0ms, false, {6, false}, RecordingFinish::under_way, true, false},
      {"a flush under way", {5, true}, 60'000ms, 60'000ms, false, {5, true}, RecordingFinish::under_way, true, false},
      {"a write under way", {5, false, true}, 60'000ms, 60'000ms, false, {5, false, true}, RecordingFinish::under_way,
       true, false},
      {"a write just short of the longest counted call", {5, false, true}, 0ms, kLongestCall - 1ms, false,
       {5, false, true}, RecordingFinish::under_way, true, false},
      {"a write held for the longest counted call", {5, false, true}, 0ms, kLongestCall, false, {5, false, true},
       RecordingFinish::held, false, false},
      {"a flush held for the longest counted call", {5, true}, 0ms, kLongestCall, false, {5, true},
       RecordingFinish::held, false, false},
      {"the next write after a long one returned", {5, false, true}, 0ms, kLongestCall, false, {9, false, true},
       RecordingFinish::under_way, true, true},
      {"the final flush after a long write", {5, false, true}, 0ms, kLongestCall, false, {6, true},
       RecordingFinish::under_way, true, true},
      {"a write begun after a quiet", {5, false}, 9'000ms, kLongestCall, false, {5, false, true},
       RecordingFinish::under_way, true, true},
      {"quiet within the limit", {5, false}, 9'999ms, 0ms, false, {5, false}, RecordingFinish::under_way, false, false},
      {"quiet for the limit", {5, false}, kLimit, 0ms, false, {5, false}, RecordingFinish::stalled, false, false},
      {"quiet since the flush ended", {6, true}, kLimit, kLimit, false, {6, false}, RecordingFinish::stalled, false,
       false},
      {"quiet since the write ended", {6, false, true}, kLimit, kLimit, false, {6, false}, RecordingFinish::stalled,
       false, false},
  };
  for (const Case& c : cases) {
    // The watch starts from the case's earlier state, with both times set back from t0 by the
    // case's durations.
    RecordingFinishWatch watch{c.before, t0 - c.quiet, t0 - c.call};
    EXPECT_EQ(look_at_recording_finish(watch, c.stopped, c.now, t0, kLimit), c.verdict) << c.what;
    // Once the stop has returned, the watch's fields are not checked.
    if (c.verdict == RecordingFinish::done) continue;
    EXPECT_EQ(watch.last_moved, c.counts_as_moved ? t0 : t0 - c.quiet) << c.what;
    EXPECT_EQ(watch.call_began, c.starts_a_call ? t0 : t0 - c.call) << c.what;
    // Every verdict other than done stores the new progress as the last one seen.
    EXPECT_EQ(watch.seen, c.now) << c.what;
  }
}

// The recording's stop outlasts the release's limit three times over; the
// release waits for it while its file gets on, and still gives the session
// and the SDK no more than the limit. A write or a flush that never returns
// (hung storage) counts for longest_counted_call(limit), and then the release
// gives up and says why.
TEST(NativeStateRelease, WaitsForARecordingFinishWhileItsFileGetsOn) {
  using namespace std::chrono_literals;
  // A stop that returns does so after 3 * kLimit = 600 ms, three times the release's limit.
  static constexpr auto kLimit = 200ms;
  // flushing, writing and moving files get on and their stops return. stuck files never change.
  // The two hung modes show a call under way forever and their stops never return.
  enum class File { flushing, writing, moving, stuck, flush_hung, write_hung };
  struct Finishing final : testing_sides::NoRecording {
    File file = File::stuck;
    // Mutable and atomic because recording_file_progress is const and is polled from release's
    // side. In moving mode the counter gives a new value on each look.
    mutable std::atomic<std::uint64_t> looks{0};
    std::atomic<bool> let_go{false};
    std::atomic<bool> stopped{false};
    RecordingFileProgress recording_file_progress() const override {
      const std::uint64_t look = looks.fetch_add(1);
      // A flush that will finish and one that never will look the same to the watcher; only the
      // stop's behaviour tells them apart.
      if (file == File::flushing || file == File::flush_hung) return {7, true};
      if (file == File::writing || file == File::write_hung) return {7, false, true};
      if (file == File::moving) return {look, false};  // something new on every look
      return {7, false};
    }
    std::expected<std::optional<base::json::Ordered>, CommandError> stop_any_recording() override {
      // Only the three modes whose file gets on have a stop that returns by itself. The others
      // spin until the test sets let_go.
      const bool returns = file == File::flushing || file == File::writing || file == File::moving;
      const auto until = std::chrono::steady_clock::now() + 3 * kLimit;
      while (!let_go && (!returns || std::chrono::steady_clock::now() < until)) {
        std::this_thread::sleep_for(5ms);
      }
      // True only when the stop ended on its own after 600 ms, not when the test released it after
      // release had already given up.
      stopped = !let_go;
      return std::nullopt;
    }
  };
  // Spins until let_go. The cases preset let_go to true unless the session stop is meant to hang.
  struct StuckSession final : testing_sides::SessionlessLive {
    std::atomic<bool> let_go{false};
    void stop_current_session() override {
      while (!let_go) std::this_thread::sleep_for(5ms);
    }
  };
  struct Case {
    const char* what;
    File file;
    bool session_stuck;
    bool released;
    const char* said;  // the release's last words on standard error, if any
    // The hang cases use 100 ms, whose longest counted call is the 3000 ms their message prints.
    std::chrono::milliseconds limit = kLimit;
  };
  // In the stuck-session case the 600 ms recording stop is waited out because its file gets on.
  // The session stop that follows gets at most the 200 ms limit, hence the "did not finish"
  // message. For a stuck file, value 7 with no call under way goes 200 ms without moving, and
  // release quits.
  const Case cases[] = {
      {"a final flush under way", File::flushing, false, true, ""},
      {"a write held by slow media", File::writing, false, true, ""},
      {"bytes still reaching the file", File::moving, false, true, ""},
      {"a file that stopped moving", File::stuck, false, false,
       "[shell] the recording's file made no progress for 200 ms: exiting anyway\n"},
      {"a stuck session stop after a long flush", File::flushing, true, false,
       "[shell] release did not finish within 200 ms: exiting anyway\n"},
      {"a flush that never returns", File::flush_hung, false, false,
       "[shell] one flush of the recording's file has not returned for 3000 ms: exiting anyway, leaving the "
       "recording under its \".part\" name\n",
       100ms},
      {"a write that never returns", File::write_hung, false, false,
       "[shell] one write of the recording's file has not returned for 3000 ms: exiting anyway, leaving the "
       "recording under its \".part\" name\n",
       100ms},
  };
  for (const Case& c : cases) {
    auto recording = std::make_shared<Finishing>();
    recording->file = c.file;
    auto live = std::make_shared<StuckSession>();
    live->let_go = !c.session_stuck;
    auto state = make_native_state(SdkApartmentReport{}, std::make_shared<DeviceChangeEpoch>(0),
                                   testing_sides::sessionless_parts({.live_session = live, .recording = recording}));
    // Captures standard error, where release writes its last words.
    testing::internal::CaptureStderr();
    const auto began = std::chrono::steady_clock::now();
    const bool released = release_native_state(state, c.limit);
    const auto took = std::chrono::steady_clock::now() - began;
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(released, c.released) << c.what;
    // Stopped in exactly the three modes whose stop returns, which shows release waited the full
    // 600 ms there rather than giving up at 200 ms.
    EXPECT_EQ(recording->stopped.load(), c.file == File::flushing || c.file == File::writing || c.file == File::moving)
        << c.what;
    // For the released cases the expected text is "", which any output ends with.
    EXPECT_TRUE(said.ends_with(c.said)) << c.what << ": " << said;
    if (c.file == File::flush_hung || c.file == File::write_hung) {
      // At least 3000 ms for a 100 ms limit: the hung call kept counting as progress until then.
      EXPECT_GE(took, longest_counted_call(c.limit)) << c.what << ": the call counted as progress until then";
    }
    // Lets a left-behind release thread end before the test does.
    recording->let_go = true;
    live->let_go = true;
    // 30 ms lets the 5 ms polling loops see let_go and end.
    std::this_thread::sleep_for(30ms);
  }
}

// The locator fails with a SourceReason, so the opener is never called. The stub is installed with
// the given camera link, the reason goes to the console and the status, and one diagnostics entry
// is added.
TEST(SetupStation, NoConfigurationGivesTheStubWithItsReason) {
  auto state = make_native_state(SdkApartmentReport{}, std::make_shared<DeviceChangeEpoch>(0),
                                 testing_sides::sessionless_parts());
  // A distinct link object, so the check below can show that the stub keeps this exact pointer.
  std::shared_ptr<CameraLink> camera = std::make_shared<station::NotRunningCameraLink>();
  Console console;
  bool opened = false;
  auto runtime = choose_station_source(
      *state, camera,
      [] { return std::expected<std::filesystem::path, SourceReason>(std::unexpect, SourceReason{"not found: set X", "station_config"}); },
      [&](const std::filesystem::path&, std::shared_ptr<CameraLink>) {
        // Must stay false, because a failed locator leaves nothing to open.
        opened = true;
        return std::expected<std::shared_ptr<StationSource>, SourceReason>(std::unexpect, SourceReason{});
      },
      console.file());
  EXPECT_FALSE(opened);
  // The console line is the reason written as "[code] message" after a fixed prefix.
  EXPECT_EQ(console.text(), "[station] real station source unavailable: [station_config] not found: set X\n");
  EXPECT_EQ(runtime->status().source, "stub");
  EXPECT_EQ(runtime->status().reason->code, "station_config");
  EXPECT_EQ(runtime->current_source()->camera_link(), camera);
  EXPECT_EQ(runtime->current_config_path(), std::nullopt);
  const auto status = runtime->status_json();
  // The reason serializes with keys code and message.
  EXPECT_EQ(status["reason"].dump(), R"({"code":"station_config","message":"not found: set X"})");

  auto entries = diagnostics_snapshot(state->diagnostics).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].entry.subsystem, "station");
  EXPECT_EQ(entries[0].entry.code, "station_config");
  EXPECT_EQ(entries[0].entry.summary_key, "logs.stationSourceUnavailable");
  EXPECT_EQ(entries[0].entry.raw, "not found: set X");
  // Logged as an error that is not retryable.
  EXPECT_EQ(entries[0].entry.severity, DiagnosticSeverity::error);
  EXPECT_FALSE(entries[0].entry.retryable);
}

// When the locator finds a path and the opener succeeds, the opened source is installed as
// "station" with no reason, no console output and no diagnostics.
TEST(SetupStation, AnOpenedStationIsInstalledWithoutAReason) {
  auto state = make_native_state(SdkApartmentReport{}, std::make_shared<DeviceChangeEpoch>(0),
                                 testing_sides::sessionless_parts());
  Console console;
  // A StubSource with no link stands in for the opened real source. Only its identity is checked.
  auto real = std::make_shared<StubSource>(nullptr);
  std::filesystem::path asked;
  // No camera link is passed here. The opener receives whatever was passed.
  auto runtime = choose_station_source(
      *state, nullptr, [] { return std::expected<std::filesystem::path, SourceReason>("/etc/kelmor.toml"); },
      [&](const std::filesystem::path& path, std::shared_ptr<CameraLink>) {
        // Records the path the locator produced, to show that it reaches the opener unchanged.
        asked = path;
        return std::expected<std::shared_ptr<StationSource>, SourceReason>(real);
      },
      console.file());
  EXPECT_EQ(asked, "/etc/kelmor.toml");
  EXPECT_EQ(runtime->status().source, "station");
  EXPECT_FALSE(runtime->status().reason);
  EXPECT_EQ(runtime->current_source(), real);
  EXPECT_EQ(console.text(), "");
  EXPECT_TRUE(diagnostics_snapshot(state->diagnostics).value().empty());
}

// A configuration holding only a [robot] table with a port is refused by open_real_station with
// code station_config.
TEST(SetupStation, AnInvalidConfigurationIsTheReason) {
  testing_files::TempDir dir;
  const auto path = dir.path() / "config.kelmor.toml";
  testing_files::write_text(path, "[robot]\nport = 1\n");
  auto invalid = open_real_station(path, nullptr);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, "station_config");
}

// After surrounding whitespace is trimmed, only the exact text "1" asks for autorun. Null, empty,
// whitespace-only, "01", "11", "1 1" and words are all refused.
TEST(Autorun, OnlyTrimmedOneStartsTheHarness) {
  for (const char* yes : {"1", " 1 ", "\t1\n"}) EXPECT_TRUE(autorun_requested(yes)) << yes;
  for (const char* no : {"", "0", "01", "1x", "1.0", "yes", "true", "11", " ", "1 1"}) {
    EXPECT_FALSE(autorun_requested(no)) << no;
  }
  EXPECT_FALSE(autorun_requested(nullptr));
}

// start_autorun runs its body on a new thread named "station-autorun" and prints nothing when it
// starts.
TEST(Autorun, TheHarnessRunsOnItsOwnNamedThread) {
  std::promise<std::string> name;
  auto named = name.get_future();
  Console console;
  start_autorun(
      [&] {
        // 32 bytes is more than the 16 that pthread thread names allow with their terminator.
        // "station-autorun" is 15 characters, so it fits whole.
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name.set_value(buffer);
      },
      console.file());
  // A bounded wait, so a body that never runs fails the test instead of hanging it.
  ASSERT_EQ(named.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(named.get(), "station-autorun");
  EXPECT_EQ(console.text(), "");
}

}  // namespace
}  // namespace shell
