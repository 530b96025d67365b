// The runtime's slot and chosen port: what callers see across a switch.

#include "app/station/source/runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/station/source/stub_source.h"
#include "app/station/source/tests/fake_sources.h"

namespace station {
namespace {

using testing::RecordingSource;

// A stub slot has no configuration path to report. The evidence text inside the status JSON is
// checked only at its two ends, and its middle is left free.
TEST(StationRuntime, StatusAndConfigPathFollowTheSlot) {
  StationRuntime runtime(std::make_shared<StubSource>(nullptr), "stub", SourceReason{"no file", "station_config"});
  EXPECT_EQ(runtime.current_config_path(), std::nullopt);
  const std::string text = base::json::dump_compact(runtime.status_json());
  EXPECT_TRUE(text.starts_with(R"({"source":"stub","capability":{"available":false,"simulated":true,"evidence":"Kelmor )"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(capability evidence"},"reason":{"code":"station_config","message":"no file"}})")) << text;

  // Once a RecordingSource with a path is installed, current_station_config_path follows the new
  // slot. A nullopt reason comes out as "reason":null. station_status_value emits its keys in
  // alphabetical order, unlike the source-first order that status_json produced above.
  auto station = std::make_shared<RecordingSource>();
  station->path = "/etc/kelmor/config.kelmor.toml";
  runtime.install_source(station, "station", std::nullopt);
  EXPECT_EQ(current_station_config_path(runtime), std::filesystem::path("/etc/kelmor/config.kelmor.toml"));
  const StationStatus status = runtime.status();
  EXPECT_EQ(status.source, "station");
  EXPECT_FALSE(status.reason);
  EXPECT_EQ(status.capability.evidence, "fake");
  EXPECT_EQ(base::json::dump_compact(station_status_value(status)),
            R"({"capability":{"available":false,"evidence":"fake","simulated":true},"reason":null,"source":"station"})");

  // Swapping back to a stub brings its own reason code. Its capability reads as unavailable and
  // simulated.
  runtime.install_source(std::make_shared<StubSource>(nullptr), "stub", SourceReason{"open failed", "arm_io"});
  EXPECT_EQ(runtime.status().source, "stub");
  EXPECT_EQ(runtime.status().reason->code, "arm_io");
  EXPECT_FALSE(runtime.status().capability.available);
  EXPECT_TRUE(runtime.status().capability.simulated);
}

TEST(StationRuntime, AHeldHandleKeepsTheOldSourceUntilItsHolderLetsGo) {
  std::atomic<int> destroyed = 0;
  auto old_source = std::make_shared<RecordingSource>();
  old_source->destroyed = &destroyed;
  StationRuntime runtime(std::move(old_source), "station", std::nullopt);

  // The handle taken here shares ownership of the old source. The install below therefore only
  // drops the runtime's reference, and the destroyed counter stays at 0 until held.reset().
  auto held = runtime.current_source();
  runtime.install_source(std::make_shared<StubSource>(nullptr), "stub", std::nullopt);
  EXPECT_EQ(destroyed, 0);
  auto reply = held->command(command::safe, base::json::Value::object());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"ran":"safe"})");
  EXPECT_NE(runtime.current_source(), held);
  held.reset();
  EXPECT_EQ(destroyed, 1);

  // Nobody holds the replaced source: it goes during the install.
  auto next = std::make_shared<RecordingSource>();
  next->destroyed = &destroyed;
  runtime.install_source(std::move(next), "station", std::nullopt);
  runtime.install_source(std::make_shared<StubSource>(nullptr), "stub", std::nullopt);
  EXPECT_EQ(destroyed, 2);
}

TEST(StationRuntime, TheChosenPortLivesInMemoryOnly) {
  // The fourth constructor argument sets tty_class_dir. No port is chosen at the start, and the
  // last choose_port wins.
  StationRuntime runtime(std::make_shared<StubSource>(nullptr), "stub", std::nullopt, "/fake/tty");
  EXPECT_EQ(runtime.chosen_port(), std::nullopt);
  EXPECT_EQ(runtime.tty_class_dir(), "/fake/tty");
  runtime.choose_port("/dev/ttyUSB0");
  runtime.choose_port("/dev/ttyACM3");
  EXPECT_EQ(runtime.chosen_port(), "/dev/ttyACM3");
}

TEST(StationRuntime, SwitchesRaceReadersSafely) {
  StationRuntime runtime(std::make_shared<StubSource>(nullptr), "stub", std::nullopt);
  std::atomic<bool> stop = false;
  // The reader asserts that the slot is never empty while 500 installs run. Odd i installs under
  // the label "stub", even i under "station". Setting stop lets the jthread finish before its
  // destructor joins it.
  std::jthread reader([&] {
    while (!stop) {
      auto source = runtime.current_source();
      ASSERT_NE(source, nullptr);
      (void)runtime.status();
      (void)runtime.chosen_port();
    }
  });
  for (int i = 0; i < 500; ++i) {
    runtime.install_source(std::make_shared<RecordingSource>(), i % 2 ? "stub" : "station", std::nullopt);
    runtime.choose_port("/dev/ttyUSB" + std::to_string(i));
  }
  stop = true;
}

}  // namespace
}  // namespace station
