// The station commands through the dispatcher: the serial-port pair over a
// fake sysfs tree and a temporary configuration, and station_command /
// station_snapshot on the blocking pool.

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>

#include "app/shell/tests/contract_check.h"
#include "app/shell/tests/dispatch_harness.h"
#include "app/station/config/tests/config_text.h"
#include "app/station/source/tests/fake_sources.h"
#include "tools/sim_arm/sim_arm.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using station::testing::ConfigText;
using station::testing::RecordingSource;
using testing_dispatch::Harness;
using testing_dispatch::only_reply;

// Each test gets a temporary tree holding sys/class/tty and a default configuration. The runtime
// is replaced by one whose source reports that configuration's path and whose serial ports are
// listed from the given class directory.
class StationPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(class_dir());
    write_config(ConfigText{});
    install(class_dir());
  }

  fs::path class_dir() const { return dir.path() / "sys/class/tty"; }
  fs::path config() const { return dir.path() / "scripts/config.kelmor.toml"; }
  void write_config(const ConfigText& text) { station::testing::write_text(config(), text.str()); }

  // Replaces the whole runtime, so the listing reads ports from tty instead of the real system
  // directory.
  void install(const fs::path& tty) {
    auto source = std::make_shared<RecordingSource>();
    source->path = config();
    harness.states->runtime = std::make_shared<StationRuntime>(source, "station", std::nullopt, tty);
  }

  // A tty whose device link leads to a USB interface one level below the
  // device that carries the ids, as the kernel lays it out.
  void add_port(const std::string& name, bool with_ids) {
    // Ids live on the USB device, usb1/1-1/<name>. The tty hangs under its interface 1-1:1.0 one
    // level below it.
    const fs::path usb = dir.path() / "sys/devices/usb1/1-1" / name;
    const fs::path interface = usb / "1-1:1.0";
    fs::create_directories(interface / "tty" / name);
    if (with_ids) {
      station::testing::write_text(usb / "idVendor", "2341\n");
      station::testing::write_text(usb / "idProduct", "0043\n");
      station::testing::write_text(usb / "manufacturer", "Arduino\n");
      station::testing::write_text(usb / "product", "Kelmor\n");
      station::testing::write_text(usb / "serial", "A1\n");
      fs::create_directories(dir.path() / "sys/bus/usb/drivers/cdc_acm");
      fs::create_directory_symlink(dir.path() / "sys/bus/usb/drivers/cdc_acm", interface / "driver");
    }
    // The class entry is a link into the interface's tty directory, as in sysfs.
    fs::create_directory_symlink(interface / "tty" / name, class_dir() / name);
    // From interface/tty/<name>, "../.." resolves to the interface. The ids are read from that
    // interface's parent directory.
    fs::create_directory_symlink("../..", interface / "tty" / name / "device");
  }

  // The expected list reply. The baseline defaults to "50.0", the value the default configuration
  // renders.
  std::string envelope(const std::string& current, const std::string& ports, const std::string& baseline = "50.0") {
    return R"(json {"ok":true,"result":{"configBaselineMm":)" + baseline + R"(,"configPath":")" + config().string() +
           R"(","currentPort":")" + current + R"(","note":null,"ports":[)" + ports + "]}}";
  }

  station::testing::TempDir dir;
  Harness harness;
};

// vendorId 9025 and productId 67 are the sysfs texts "2341" and "0043" read as hex: 0x2341 = 9025
// and 0x43 = 67.
const std::string kAcm0 =
    R"({"driver":"cdc_acm","kind":"usbAcm","manufacturer":"Arduino","path":"/dev/ttyACM0","product":"Kelmor",)"
    R"("productId":67,"serialNumber":"A1","vendorId":9025})";
// A ttyUSB port written without ids lists with every id field and the driver null.
const std::string kUsb1 =
    R"({"driver":null,"kind":"usbSerial","manufacturer":null,"path":"/dev/ttyUSB1","product":null,)"
    R"("productId":null,"serialNumber":null,"vendorId":null})";

// The calibration summary reads the runs under the configuration's output
// root: ok with its four keys (nulls where the run gave none), the error
// envelope when the root cannot be listed.
TEST_F(StationPorts, CalibrationSummaryOverRunDirectories) {
  // The run directories are looked for under out/station in the temporary tree.
  const fs::path runs = dir.path() / "out/station";
  const std::string args = R"({"runtime":{}})";
  std::vector<std::string> replies;
  // Keeps each reply, so that all of them can be checked against the command's contract at the
  // end.
  const auto summary = [&] {
    replies.push_back(only_reply(harness, "station_calibration_summary", args));
    return replies.back();
  };
  // A missing root gives an error object, but it is still answered as json, not rejected.
  EXPECT_EQ(summary(), R"(json {"code":"station_config","error":"failed to read station run directory )" +
                           runs.string() + R"(: No such file or directory","ok":false})");
  // A run directory with no manifest does not count as a successful calibration.
  fs::create_directories(runs / "20240101-000000");
  EXPECT_EQ(summary(), R"(json {"ok":true,"result":{"baselineMm":null,"finishedUnixS":null,"note":")" +
                           runs.string() + R"( has no successful calibration yet","runDir":null}})");
  const fs::path run = runs / "20240102-000000";
  // A succeeded manifest is enough to pick the run. finished_unix_s 17 is returned as the string
  // "17", and the baseline stays null without a quality report.
  station::testing::write_text(run / "run_manifest.json", R"({"status":"succeeded","finished_unix_s":17})");
  EXPECT_EQ(summary(), R"(json {"ok":true,"result":{"baselineMm":null,"finishedUnixS":"17","note":")" + run.string() +
                           R"x( is a successful run, but it has no quality_report.json (the baseline cannot be read)","runDir":")x" +
                           run.string() + R"("}})");
  // 50.0004 is written with three decimals as "50.000".
  station::testing::write_text(run / "calib/quality_report.json", R"({"baseline_mm":50.0004})");
  EXPECT_EQ(summary(), R"(json {"ok":true,"result":{"baselineMm":"50.000","finishedUnixS":"17","note":"quality_report.json from )" +
                           (run / "calib/quality_report.json").string() + R"(","runDir":")" + run.string() + R"("}})");

  std::vector<testing_contract::ContractCase> cases;
  for (const std::string& reply : replies) {
    ASSERT_TRUE(reply.starts_with("json ")) << reply;  // an envelope: always answered, never rejected
    cases.push_back({"station_calibration_summary", JsonReply{reply.substr(5)}});
  }
  // Checks the kept replies against the command's declared contract.
  testing_contract::expect_replies_follow_contract(cases);
}

// With no ports the current port is empty. ttyS0 has no ids and no driver and is not listed. With
// ttyACM0 as the only listed port it becomes current, but once two ports are listed none is. A
// port that is not in the list can still be chosen.
TEST_F(StationPorts, ListingAndItsCurrentPort) {
  EXPECT_EQ(only_reply(harness, "list_station_serial_ports", "{}"), envelope("", ""));
  add_port("ttyACM0", true);
  add_port("ttyS0", false);
  EXPECT_EQ(only_reply(harness, "list_station_serial_ports", "{}"), envelope("/dev/ttyACM0", kAcm0));
  add_port("ttyUSB1", false);
  EXPECT_EQ(only_reply(harness, "list_station_serial_ports", "{}"), envelope("", kAcm0 + "," + kUsb1));
  EXPECT_EQ(only_reply(harness, "set_station_serial_port", R"({"port":"/dev/ttyUSB9"})"),
            envelope("/dev/ttyUSB9", kAcm0 + "," + kUsb1));
  EXPECT_EQ(harness.states->runtime->chosen_port(), "/dev/ttyUSB9");
}

// expect_baseline_mm comes back in decimal form: "60" as "60.0", while "62.5" and "0.25" are
// unchanged.
TEST_F(StationPorts, TheConfiguredBaseline) {
  for (const auto& [value, written] :
       std::vector<std::pair<std::string, std::string>>{{"62.5", "62.5"}, {"60", "60.0"}, {"0.25", "0.25"}}) {
    ConfigText text;
    (*text.calibration)["expect_baseline_mm"] = value;
    write_config(text);
    EXPECT_EQ(only_reply(harness, "list_station_serial_ports", "{}"), envelope("", "", written)) << value;
  }
}

// An unreadable class directory still gives an ok reply, with an empty port list and a note
// holding the OS error.
TEST_F(StationPorts, AnUnreadableClassDirectoryIsANote) {
  install(dir.path() / "missing");
  const std::string reply = only_reply(harness, "list_station_serial_ports", "{}");
  EXPECT_NE(reply.find(R"("note":"cannot read )" + (dir.path() / "missing").string() +
                       R"( (No such file or directory (os error 2)): cannot enumerate serial ports; enter the path )"
                       R"(manually","ports":[])"),
            std::string::npos)
      << reply;
}

// Surrounding spaces are trimmed before a port is stored. An entry that is empty after trimming,
// or that holds a backslash, quote or newline, is refused. "shown" is the entry as it appears,
// quoted and escaped, inside the error text.
TEST_F(StationPorts, ChoosingAPortTrimsItAndRefusesEntriesTheFileCannotHold) {
  EXPECT_EQ(only_reply(harness, "set_station_serial_port", R"({"port":" /dev/ttyUSB0 "})"),
            envelope("/dev/ttyUSB0", ""));
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"("")", R"(\"\")"},
      {R"("   ")", R"(\"\")"},
      {R"("/dev/tty\\USB0")", R"(\"/dev/tty\\\\USB0\")"},
      {R"("/dev/\"x")", R"(\"/dev/\\\"x\")"},
      {R"("/dev/a\nb")", R"(\"/dev/a\\nb\")"},
  };
  for (const auto& [port, shown] : refused) {
    EXPECT_EQ(only_reply(harness, "set_station_serial_port", R"({"port":)" + port + "}"),
              R"(json {"code":"station_config","error":"serial port path )" + shown +
                  R"( cannot be a servo entry: it must be non-empty and must not contain quotes / backslashes / )"
                  R"(newlines","ok":false})")
        << port;
    // A refused entry leaves the port chosen by the first call in place.
    EXPECT_EQ(harness.states->runtime->chosen_port(), "/dev/ttyUSB0");
  }
}

// Without robot.move_speed the configuration fails validation. Both commands then return the same
// station_config error, yet the chosen port still changes to the new value.
TEST_F(StationPorts, AConfigurationThatNoLongerValidatesFailsBothCommands) {
  ConfigText text;
  text.robot.erase("move_speed");
  write_config(text);
  const std::string failure = only_reply(harness, "list_station_serial_ports", "{}");
  EXPECT_TRUE(failure.starts_with(R"(json {"code":"station_config","error":"failed to read station configuration )" +
                                  config().string() + ": "))
      << failure;
  EXPECT_EQ(only_reply(harness, "set_station_serial_port", R"({"port":"/dev/ttyACM7"})"), failure);
  EXPECT_EQ(harness.states->runtime->chosen_port(), "/dev/ttyACM7");
}

// Loading a configuration through the dispatcher, over the simulated arm.
class StationLoad : public StationPorts {
 protected:
  // Starts a simulated arm for the configuration to point its port at, and fails the fixture if it
  // cannot start.
  void SetUp() override {
    StationPorts::SetUp();
    auto started = sim_arm::SimArm::start();
    ASSERT_TRUE(started) << started.error();
    sim = std::move(*started);
  }

  // Asks the dispatcher to load the fixture's configuration file.
  std::string load() {
    return only_reply(harness, "load_station_config", R"({"path":")" + config().string() + R"("})");
  }

  std::unique_ptr<sim_arm::SimArm> sim;
};

// A file that does not parse is refused, and the installed station source stays in place and still
// runs commands.
TEST_F(StationLoad, AFileThatDoesNotParseLeavesTheSourceAnswering) {
  station::testing::write_text(config(), "[robot\n");
  const std::string reply = load();
  EXPECT_TRUE(reply.starts_with(R"(json {"code":"station_config","error":"configuration )" + config().string() +
                                " cannot be used: "))
      << reply;
  EXPECT_EQ(harness.states->runtime->status().source, "station");
  EXPECT_EQ(only_reply(harness, "station_command", R"({"name":"safe","args":{}})"),
            R"(json {"ok":true,"result":{"ran":"safe"}})");
}

// With the port pointing at a missing file, the load takes at least 480 ms. It then rejects with
// arm_io and leaves the stub installed with no camera link instead of keeping the old
// configuration.
TEST_F(StationLoad, AMissingPortEndsOnTheStubAfterFiveAttempts) {
  ConfigText text;
  text.robot["port"] = "\"" + (dir.path() / "no-such-tty").string() + "\"";
  write_config(text);
  const auto started = std::chrono::steady_clock::now();
  const std::string reply = load();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(480));
  EXPECT_TRUE(reply.starts_with(R"(json {"code":"arm_io","error":"cannot open the arm serial port (configuration )"))
      << reply;
  EXPECT_TRUE(reply.ends_with(R"(; the station is stopped on the stub (no fallback to the previous configuration, )"
                              R"(as required): swap in a usable configuration and \"load and apply\" it again",)"
                              R"("ok":false})"))
      << reply;
  const auto status = harness.states->runtime->status();
  EXPECT_EQ(status.source, "stub");
  EXPECT_EQ(status.reason->code, "arm_io");
  EXPECT_EQ(harness.states->runtime->current_source()->camera_link(), nullptr);
}

// A configuration whose port is the simulated arm loads, reports a simulated station, and records
// its path as current.
TEST_F(StationLoad, AValidFileInstallsTheStation) {
  ConfigText text;
  text.robot["port"] = "\"" + sim->port_path() + "\"";
  write_config(text);
  const std::string reply = load();
  EXPECT_TRUE(reply.starts_with(R"(json {"ok":true,"result":{"capability":{"available":false,"evidence":"This source )"))
      << reply;
  EXPECT_TRUE(reply.ends_with(R"(not one of them is a guess","simulated":true},"reason":null,"source":"station"}})"))
      << reply;
  EXPECT_EQ(harness.states->runtime->current_config_path(), config());

  // Two loads at once: one after the other, one station at the end.
  testing_dispatch::Replies replies;
  const std::string args = R"({"path":")" + config().string() + R"("})";
  harness.call("load_station_config", args, replies);
  harness.call("load_station_config", args, replies);
  auto answers = replies.wait_for(2);
  // If both answers are not in yet, keeps polling for up to 200 × 20 ms = 4 s more.
  for (int i = 0; i < 200 && answers.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    answers = replies.now();
  }
  ASSERT_EQ(answers.size(), 2u);
  // After both loads a station source is installed.
  EXPECT_EQ(harness.states->runtime->status().source, "station");
}

// After a load, the simulated joint counts come back as strings in read_pose. An unavailable
// device and a move speed of 0 are rejected, and the arm probe reports joint 1's count.
TEST_F(StationLoad, TheLoadedStationAnswersThroughTheCommand) {
  ConfigText text;
  text.robot["port"] = "\"" + sim->port_path() + "\"";
  write_config(text);
  ASSERT_TRUE(load().starts_with(R"(json {"ok":true,)"));
  sim->set_positions({2043, 2092, 1195, 1250, 2000, 1200});
  const std::string read = only_reply(harness, "station_command", R"({"name":"read_pose","args":{}})");
  EXPECT_TRUE(read.starts_with(R"(json {"ok":true,"result":{"cells":["2043","2092","1195","1250","2000","1200"],)"))
      << read;
  EXPECT_EQ(only_reply(harness, "station_command", R"({"name":"use_device","args":{"right":true}})").substr(0, 37),
            R"(reject {"code":"device_unavailable",")");
  EXPECT_EQ(only_reply(harness, "station_command", R"({"name":"set_move_speed","args":{"speed":0}})").substr(0, 31),
            R"(reject {"code":"invalid_args",")");
  const std::string probe = only_reply(harness, "probe_station_arm", "{}");
  EXPECT_TRUE(probe.starts_with(R"(json {"ok":true,"result":{"line":"Arm online: read joint counts Joint 1=2043 )"))
      << probe;
}

// The default source answers set_view_mode with null and refuses safe as simulated. With a
// RecordingSource installed, null args are accepted. A missing argument is rejected before the
// command runs, and a throwing command becomes a task-failed rejection.
TEST(StationCommandDispatch, OkIsTheAnswerAndAFailureTheRejection) {
  Harness harness;
  EXPECT_EQ(only_reply(harness, "station_command", R"({"name":"set_view_mode","args":{"mode":"depth"}})"),
            R"(json {"ok":true,"result":null})");
  EXPECT_EQ(only_reply(harness, "station_command", R"({"name":"safe","args":{}})"),
            R"(reject {"code":"source_unavailable","error":"Command \"safe\" is unavailable: this is a )"
            R"(simulated source (the station state machine is not wired to it yet; real hardware is unverified )"
            R"x(too)","ok":false})x");
  auto source = std::make_shared<RecordingSource>();
  harness.states->runtime->install_source(source, "station", std::nullopt);
  EXPECT_EQ(only_reply(harness, "station_command", R"({"name":"safe","args":null})"),
            R"(json {"ok":true,"result":{"ran":"safe"}})");
  EXPECT_EQ(only_reply(harness, "station_command", R"({"name":"move_joint","args":{}})"),
            R"(reject {"code":"missing_arg","error":"command is missing argument counts","ok":false})");

  // An answer that throws, to show the exception's text reaching the rejection.
  source->answer = [](station::StationCommand, const base::json::Value&) -> std::expected<base::json::Value,
                                                                                           station::CameraLinkError> {
    throw std::runtime_error("servo table exploded");
  };
  EXPECT_EQ(only_reply(harness, "station_command", R"({"name":"safe","args":{}})"),
            R"(reject {"code":"station_command_task_failed","error":"station command task failed (the blocking )"
            R"(task did not end normally): servo table exploded","ok":false})");
}

// A source whose snapshot throws, for the rejection case below.
class ThrowingSnapshot final : public RecordingSource {
 public:
  station::StationSnapshot snapshot() override { throw std::runtime_error("no snapshot"); }
};

// The snapshot is returned as a bare object, without an ok/result wrapper, and a throwing snapshot
// becomes a task-failed rejection.
TEST(StationCommandDispatch, SnapshotIsTheBareObject) {
  Harness harness;
  const std::string reply = only_reply(harness, "station_snapshot", "{}");
  EXPECT_TRUE(reply.starts_with(R"(json {"captured":0,"deploy":{"line":"","state":"idle"},"device":{"line":)")) << reply;
  EXPECT_NE(reply.find(R"("left":{"available":false,"reason":"pelvaron's strict frame-set session is not running)"),
            std::string::npos);
  harness.states->runtime->install_source(std::make_shared<ThrowingSnapshot>(), "station", std::nullopt);
  EXPECT_EQ(only_reply(harness, "station_snapshot", "{}"),
            R"(reject {"code":"station_snapshot_task_failed","error":"station snapshot task failed (the blocking )"
            R"(task did not end normally): no snapshot","ok":false})");
}

// Each of the eight commands counts down a latch of eight and waits for it to open. Every answer
// is therefore true only if all eight ran at the same time on the pool.
TEST(StationCommandDispatch, EightCommandsRunAtOnce) {
  constexpr int kCommands = 8;
  Harness harness;
  auto source = std::make_shared<RecordingSource>();
  // A latch of eight: it opens only after all eight commands have counted down.
  std::latch all_in(kCommands);
  source->answer = [&](station::StationCommand, const base::json::Value&)
      -> std::expected<base::json::Value, station::CameraLinkError> {
    all_in.count_down();
    // Only all eight together open the latch; give up after a while so a
    // serial pool fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!all_in.try_wait()) {
      // Answers false after ten seconds, which fails the check on every reply instead of blocking.
      if (std::chrono::steady_clock::now() > deadline) return base::json::Value(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return base::json::Value(true);
  };
  // The recording source's log is not ours to share between threads.
  auto guarded = std::make_shared<RecordingSource>();
  // Forwards each command to the latch-waiting answer above.
  guarded->answer = [&](station::StationCommand command, const base::json::Value& args) {
    return source->answer(command, args);
  };
  harness.states->runtime->install_source(guarded, "station", std::nullopt);
  testing_dispatch::Replies replies;
  for (int i = 0; i < kCommands; ++i) {
    harness.call("station_command", R"({"name":"read_pose","args":{}})", replies);
  }
  auto answers = replies.wait_for(kCommands);
  // Polls for up to 1000 × 20 ms = 20 s, longer than the ten-second deadline inside each answer.
  for (int i = 0; i < 1000 && answers.size() < kCommands; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    answers = replies.now();
  }
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCommands));
  for (const auto& answer : answers) {
    // Every reply must be true, meaning every command saw all eight running at once.
    EXPECT_EQ(testing_dispatch::describe(answer.reply), R"(json {"ok":true,"result":true})");
  }
}

}  // namespace
}  // namespace shell
