// The real station on the simulated arm: choosing and opening the port,
// both threads, the simple source operations and the "Check arm" probe.

#include "app/station/source/station.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "app/station/config/config_reader.h"
#include "app/station/config/tests/config_text.h"
#include "app/station/source/tests/console_capture.h"
#include "app/station/source/tests/fake_sources.h"
#include "tools/sim_arm/sim_arm.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using testing::ConfigText;
using testing::Console;

// Collects the name of every thread in this process by reading each /proc/self/task/<tid>/comm
// file. Linux truncates these names to 15 characters, so the names the tests look for must fit. If
// a thread's comm file cannot be read, an empty string goes into the set.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// Each test gets a fresh simulated arm and a temporary tree that holds a tty class directory and
// the config file, so port discovery and config reading never look at the machine's own ports.
class StationOnSimArm : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so the tests never use an unset
  // sim. Every test starts from the default config; a test that needs a [robot] port rewrites the
  // file itself.
  void SetUp() override {
    auto started = sim_arm::SimArm::start();
    ASSERT_TRUE(started) << started.error();
    sim = std::move(*started);
    // The class directory starts empty, so there are no candidate ports until add_port adds some.
    fs::create_directories(class_dir());
    write_config(ConfigText{});
  }

  fs::path class_dir() const { return dir.path() / "class/tty"; }
  fs::path config() const { return dir.path() / "scripts/config.kelmor.toml"; }
  void write_config(const ConfigText& text) { testing::write_text(config(), text.str()); }
  // Every station opened here lists ports from the temporary class directory and writes to the
  // captured console, which the tests compare as exact text.
  StationServices services() const { return {.tty_class_dir = class_dir(), .console = console.file()}; }

  // A tty with a device link, so the listing counts it.
  void add_port(const std::string& name) {
    const fs::path device = dir.path() / "devices" / name;
    fs::create_directories(device / "tty" / name);
    // The class entry links into devices/<name>/tty/<name>, the same nesting as sysfs.
    fs::create_directory_symlink(device / "tty" / name, class_dir() / name);
    // The device link climbs two levels. For example, devices/ttyACM0/tty/ttyACM0/device resolves
    // to devices/ttyACM0, so the entry has a device directory behind it.
    fs::create_directory_symlink("../..", device / "tty" / name / "device");
  }

  // The chosen value is the port picked in the UI; nullopt leaves the choice to the [robot] port
  // and the candidate listing.
  std::expected<std::shared_ptr<Station>, SourceReason> open(std::optional<std::string> chosen,
                                                              std::shared_ptr<CameraLink> camera = nullptr) {
    return Station::open(config(), std::move(camera), chosen, services());
  }

  // A released station's worker closes the port after its last job; the
  // next station opens it then.
  std::expected<std::shared_ptr<Station>, SourceReason> open_when_free(std::shared_ptr<CameraLink> camera = nullptr) {
    auto next = open(sim->port_path(), camera);
    // Retries only while the error says the port is still held, every 10 ms for at most 100 more
    // tries (about one second). Success, or any other error, returns at once.
    for (int i = 0; i < 100 && !next && next.error().message.find("still held") != std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      next = open(sim->port_path(), camera);
    }
    return next;
  }

  std::unique_ptr<sim_arm::SimArm> sim;
  testing::TempDir dir;
  Console console;
};

TEST_F(StationOnSimArm, AChosenPortOpensWithBothThreads) {
  // The chosen path has two leading spaces and a trailing tab; the console line shows the bare
  // path, so the station trims it.
  auto station = open("  " + sim->port_path() + "\t");
  ASSERT_TRUE(station) << station.error().message;
  EXPECT_EQ(console.text(), "[station] using the serial port selected in the UI: " + sim->port_path() + " (" +
                                config().string() + ")\n");
  EXPECT_TRUE((*station)->has_walk_thread());
  // Each thread names itself as it starts.
  std::set<std::string> names;
  // Polls every 10 ms for up to 100 reads, and the first read does not wait, until both names have
  // appeared.
  for (int i = 0; i < 100 && !(names.contains("station-arm") && names.contains("station-walk")); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    names = thread_names();
  }
  EXPECT_TRUE(names.contains("station-arm"));
  EXPECT_TRUE(names.contains("station-walk"));
  // The simulator reports the termios settings the station applied to the line: 1,000,000 baud and
  // 8-bit characters.
  const auto settings = sim->port_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(cfgetispeed(&*settings), B1000000);
  EXPECT_EQ(settings->c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ((*station)->config_path(), config());
  EXPECT_NE((*station)->capability().evidence.find("The config comes from " + config().string() + ";"),
            std::string::npos);
  EXPECT_FALSE((*station)->capability().available);

  // A second station on the same arm finds the port held.
  auto second = open(sim->port_path());
  // The first station is still alive here, so the second open fails with arm_io instead of sharing
  // the line.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "arm_io");
  EXPECT_NE(second.error().message.find("still held by the previous station"), std::string::npos)
      << second.error().message;
}

TEST_F(StationOnSimArm, ThePortChoiceOrder) {
  add_port("ttyACM0");
  add_port("ttyUSB0");
  // Two candidates, a blank choice and no [robot] port.
  auto none = open("   ");
  // A choice made only of spaces counts as no choice, and two candidates are not exactly one. The
  // open therefore fails with station_config and prints nothing.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "station_config");
  EXPECT_EQ(none.error().message,
            "configuration " + config().string() +
                " does not specify a servo serial port, and this machine does not have exactly one usable candidate "
                "right now: connect the arm, or select a port in \"Servo device\" (the selection is applied "
                "directly)");
  EXPECT_EQ(console.text(), "");

  // Two candidates and a [robot] port: the configured port.
  ConfigText text;
  // A TOML string needs its own quotes, so the path is wrapped in them.
  text.robot["port"] = "\"" + sim->port_path() + "\"";
  write_config(text);
  // With no UI choice and two candidates, the station falls back to the configured simulator port.
  auto configured = open(std::nullopt);
  ASSERT_TRUE(configured) << configured.error().message;
  // The next open targets the single candidate and not the simulator's port, so it does not need
  // to wait for this worker to close the port.
  configured->reset();

  // One candidate beats the configured port.
  fs::remove(class_dir() / "ttyUSB0");
  // Only ttyACM0 is left. The failure message names /dev/ttyACM0, which shows that the single
  // candidate won over the configured simulator port.
  auto single = open(std::nullopt);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().code, "arm_io");
  EXPECT_TRUE(single.error().message.starts_with("cannot open the arm serial port (configuration " +
                                                 config().string() + "): "))
      << single.error().message;
  EXPECT_NE(single.error().message.find("/dev/ttyACM0"), std::string::npos) << single.error().message;
}

TEST_F(StationOnSimArm, PathsThatCannotBeTheArm) {
  // The first path is ten bytes with a NUL at index 8; it is built with an explicit length because
  // a C string would end there. The second path is a real file that is not a terminal.
  for (const std::string& path : {std::string("/dev/tty\0x", 10), std::string("/dev/null")}) {
    auto station = open(path);
    ASSERT_FALSE(station);
    EXPECT_EQ(station.error().code, "arm_io");
    EXPECT_TRUE(station.error().message.starts_with("cannot open the arm serial port (configuration " +
                                                    config().string() + "): "))
        << station.error().message;
  }
  // Each bad path fails with its own reason inside the common arm_io prefix.
  EXPECT_NE(open(std::string("/dev/tty\0x", 10)).error().message.find("serial path contains an interior NUL byte"),
            std::string::npos);
  EXPECT_NE(open("/dev/null").error().message.find("not a terminal device"), std::string::npos);
}

TEST_F(StationOnSimArm, AConfigurationFromTextAndTheFrames) {
  // The config comes from text with no file behind it. That is why config_path is empty and the
  // evidence names <in-memory config>.
  auto raw = parse_station_config_text(ConfigText{}.str(), "<text>");
  ASSERT_TRUE(raw);
  auto config_from_text = validate_station_config(*raw, std::nullopt);
  ASSERT_TRUE(config_from_text);
  auto station = Station::open_config(std::move(*config_from_text), nullptr, sim->port_path(), services());
  ASSERT_TRUE(station) << station.error().message;
  EXPECT_EQ((*station)->config_path(), std::nullopt);
  EXPECT_NE((*station)->capability().evidence.find("The config comes from <in-memory config>;"), std::string::npos);
  EXPECT_EQ((*station)->camera_link(), nullptr);
  // Without a camera link, every pane request fails with frame_unavailable.
  const auto depth = (*station)->frame(StationPane::Depth);
  ASSERT_FALSE(depth);
  EXPECT_EQ(depth.error().code(), "frame_unavailable");
  EXPECT_EQ(depth.error().message(),
            "depth pane unavailable: this station source only wires the state machine (the arm) and has no camera "
            "link --camera and depth reads are not part of this source");
  // Writing back needs a file-backed config, so this one refuses with station_config.
  const auto write_back = (*station)->require_file_config();
  ASSERT_FALSE(write_back);
  EXPECT_EQ(write_back.error().code(), "station_config");
  EXPECT_EQ(write_back.error().message(),
            "Failed to write config <in-memory config>: this config was not read from a file (from_toml_str), so "
            "there is no file to write back to");
  // Releases the first station; open_when_free then waits until its worker has let go of the
  // simulator's port.
  station->reset();

  // Only the left eye is live on this link. The station passes pane requests through to it, so the
  // right pane reports not live.
  auto link = std::make_shared<testing::FakeLink>();
  link->left = true;
  auto linked = open_when_free(link);
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ((*linked)->camera_link(), link);
  EXPECT_TRUE((*linked)->frame(StationPane::Left));
  EXPECT_EQ((*linked)->frame(StationPane::Right).error().message(), "right eye pane unavailable: not live");
  // A station opened from a file returns that file's path for write-back.
  EXPECT_EQ((*linked)->require_file_config(), config());
}

TEST_F(StationOnSimArm, CheckArmReadsTheCacheAndLogsIt) {
  // Six joint counts; the probe line reports them in order as Joint 1 to Joint 6.
  sim->set_positions({2043, 2092, 1195, 1250, 2000, 1200});
  auto station = open(sim->port_path());
  ASSERT_TRUE(station) << station.error().message;
  auto line = (*station)->probe_arm();
  ASSERT_TRUE(line) << line.error().message();
  const std::string expected =
      "Arm online: read joint counts Joint 1=2043 Joint 2=2092 Joint 3=1195 Joint 4=1250 Joint 5=2000 Joint 6=1200";
  EXPECT_EQ(*line, expected);
  // The probe also appends exactly one log line, which marks the counts as cached values and not a
  // report on a finished motion.
  EXPECT_EQ((*station)->log_lines(),
            std::vector<std::string>{"'Check arm': " + expected +
                                     " (AT32 cache, not a statement about the motion that just finished)"});

  // Refused while a run owns the arm, before any byte goes out.
  {
    // The flag is written under the shared mutex that the station's threads use; the braces drop
    // the lock before probe_arm runs.
    std::lock_guard lock((*station)->shared().mutex);
    (*station)->shared().fields.calibration_owner = true;
  }
  // The record is cleared first, so the empty check below shows that the refusal sent nothing.
  sim->clear_received();
  auto busy = (*station)->probe_arm();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), "arm_busy");
  EXPECT_TRUE(sim->received_bytes().empty());
  {
    // Ownership is cleared again, so the silent-arm case below reaches the port.
    std::lock_guard lock((*station)->shared().mutex);
    (*station)->shared().fields.calibration_owner = false;
  }

  // A silent simulator never answers. The probe must fail with a code other than internal and log
  // that same message after "'Check arm' failed: ".
  sim->update_knobs([](sim_arm::Knobs& knobs) { knobs.silent = true; });
  auto silent = (*station)->probe_arm();
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().code(), "internal");
  EXPECT_EQ((*station)->log_lines().back(), "'Check arm' failed: " + silent.error().message());
}

TEST_F(StationOnSimArm, ReleaseReturnsAtOnceAndFreesThePort) {
  auto station = open(sim->port_path());
  ASSERT_TRUE(station) << station.error().message;
  // Dropping the last reference must return within a second, so releasing does not wait for the
  // worker to close the port.
  const auto started = std::chrono::steady_clock::now();
  station->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // The worker closes the port once its channel is closed; a new station
  // then opens it.
  auto next = open_when_free();
  EXPECT_TRUE(next) << next.error().message;
}

}  // namespace
}  // namespace station
