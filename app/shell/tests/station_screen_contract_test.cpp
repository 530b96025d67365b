// The station side's own JSON against the shapes the station screen accepts:
// snapshot records in every state written by the snapshot JSON, and the
// replies of the station commands through the dispatcher, from the stub and
// from a station on the simulated arm. The contract file is generated from the
// screen's schemas, and a reply the validator refuses fails the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/tests/contract_check.h"
#include "app/shell/tests/dispatch_harness.h"
#include "app/station/ipc/chessboard_detection.h"
#include "app/station/ipc/snapshot_json.h"
#include "app/station/source/stub_source.h"
#include "app/station/source/tests/fake_sources.h"
#include "app/station/source/tests/sim_station_fixture.h"
#include "base/json.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using station::StationSnapshot;
using testing_contract::ContractCase;
using testing_dispatch::Harness;

// Answers one fixed snapshot record.
class RecordSource final : public station::testing::RecordingSource {
 public:
  explicit RecordSource(StationSnapshot record) : record_(std::move(record)) {}
  StationSnapshot snapshot() override { return record_; }

 private:
  StationSnapshot record_;
};

StationSnapshot in_state(std::uint8_t code) {
  StationSnapshot s = station::idle_snapshot();
  const station::StationState state{code};
  s.state = std::string(state.state());
  s.state_label = std::string(state.label());
  return s;
}

// One record per state and per shape the screen draws differently.
std::vector<std::pair<std::string, StationSnapshot>> snapshot_records() {
  std::vector<std::pair<std::string, StationSnapshot>> out;
  for (std::uint8_t code = 0; code <= 5; ++code) out.emplace_back("state " + std::to_string(code), in_state(code));

  StationSnapshot running = in_state(1);
  running.primary = {.action = station::PrimaryAction::wait, .label = "Running", .enabled = false};
  running.progress = "pose 2/5";
  running.index = 2;
  running.total = 5;
  running.label = "near.up";
  running.movement = "near";
  running.pose = "up";
  running.captured = 1;
  running.poses = {
      {.movement = "near", .pose = "center", .cells = {2048, 2048, 2048, 2048, 2048, 1200}, .status = "Captured 1",
       .running = false},
      {.movement = "near", .pose = "up", .cells = {-1, 0, 4095, 1, 2, 3}, .status = "capturing", .running = true},
      {.movement = "far", .pose = "left", .cells = {}, .status = "", .running = false},
  };
  running.panes.left = {.available = true, .reason = std::nullopt};
  running.view = {.mode = true, .pair = true, .depth = true};
  out.emplace_back("rows running and captured, missing poses", running);

  StationSnapshot manual = in_state(4);
  manual.manual = {.released = true, .seconds_left = 42, .pending = false};
  out.emplace_back("manual window with seconds left", manual);
  manual.manual = {.released = true, .seconds_left = std::nullopt, .pending = true};
  out.emplace_back("manual window without seconds left", manual);

  for (const auto& [deploy, ok] : std::vector<std::pair<std::string, bool>>{
           {"idle", true}, {"deploying", true}, {"done", true}, {"failed", false}}) {
    StationSnapshot finished = in_state(ok ? 0 : 5);
    finished.primary.action = station::PrimaryAction::continue_run;
    finished.result = {.ok = ok, .line = "calibration " + deploy, .run_dir = "/tmp/runs/1"};
    finished.deploy = {.state = deploy, .line = deploy == "idle" ? "" : "upload " + deploy};
    finished.device.readiness = "ready";
    finished.log = {"one", "步骤失败", ""};
    out.emplace_back("deploy " + deploy, finished);
  }
  return out;
}

std::string snapshot_text(const StationSnapshot& record) {
  RecordSource source(record);
  auto json = station::station_snapshot_json(source);
  EXPECT_TRUE(json);
  return json ? base::json::dump_compact(*json) : std::string("null");
}

TEST(StationScreenContract, SnapshotsInEveryState) {
  std::vector<ContractCase> cases;
  std::string names;  // the validator names cases by index
  for (const auto& [name, record] : snapshot_records()) {
    names += "case " + std::to_string(cases.size()) + ": " + name + "\n";
    cases.push_back({"station_snapshot", JsonReply{snapshot_text(record)}});
  }
  SCOPED_TRACE(names);
  testing_contract::expect_replies_follow_contract(cases);
}

// The check must bite: a snapshot without a key the screen needs, or with a
// state it does not know, is refused, and so is a walk it cannot read.
TEST(StationScreenContract, TheValidatorRefusesWhatTheScreenRefuses) {
  base::json::Value without_state = base::json::parse_strict(snapshot_text(in_state(0))).value();
  without_state.erase("state");
  base::json::Value unknown_state = base::json::parse_strict(snapshot_text(in_state(0))).value();
  unknown_state["state"] = "PAUSED";
  base::json::Value text_index = base::json::parse_strict(snapshot_text(in_state(0))).value();
  text_index["index"] = "2";
  const std::vector<ContractCase> refused{
      {"station_snapshot", JsonReply{base::json::dump_compact(without_state)}},
      {"station_snapshot", JsonReply{base::json::dump_compact(unknown_state)}},
      {"station_snapshot", JsonReply{base::json::dump_compact(text_index)}},
      {"station_command", JsonReply{R"({"ok":true,"result":{"walk":{"requested":"sideways"}}})"}, "nudge_to"},
      {"station_command", RejectReply{R"({"ok":false,"error":"no code"})"}},
  };
  const auto report = testing_contract::check_contract(refused);
  EXPECT_NE(report.status, 0) << report.out;
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_NE(report.out.find("case " + std::to_string(i) + " ("), std::string::npos) << i << ": " << report.out;
  }
}

// Dispatches one call and returns its reply as a contract case.
ContractCase reply_case(Harness& harness, const std::string& command, const std::string& args,
                        const std::string& station_command = {}) {
  testing_dispatch::Replies replies;
  EXPECT_TRUE(harness.call(command, args, replies)) << command;
  auto answers = replies.wait_for(1);
  EXPECT_EQ(answers.size(), 1u) << command << " " << args;
  if (answers.empty()) return {command, RejectReply{"null"}, station_command};
  return {command, answers.front().reply, station_command};
}

ContractCase station_command(Harness& harness, const std::string& name, const std::string& args) {
  return reply_case(harness, "station_command", R"({"name":")" + name + R"(","args":)" + args + "}", name);
}

bool rejected(const ContractCase& c) { return std::holds_alternative<RejectReply>(c.reply); }

TEST(StationScreenContract, TheStubThroughTheDispatcher) {
  Harness harness;
  std::vector<ContractCase> cases{
      reply_case(harness, "station_snapshot", "{}"),
      station_command(harness, "set_view_mode", R"({"mode":"depth"})"),
      station_command(harness, "safe", "{}"),
      station_command(harness, "start", R"({"auto":true,"teach":true})"),
      station_command(harness, "set_axis", R"({"movement":"near","pose":"up","joint":"j1","text":"5"})"),
      station_command(harness, "no_such_command", "{}"),
      reply_case(harness, "station_snapshot", "{}"),
      reply_case(harness, "probe_station_arm", "{}"),
      reply_case(harness, "station_frame", R"({"pane":"left"})"),
      reply_case(harness, "detect_station_chessboard", R"({"pattern":"8x6"})"),
  };
  EXPECT_FALSE(rejected(cases[1]));
  EXPECT_TRUE(rejected(cases[2]));
  EXPECT_TRUE(rejected(cases[5]));
  EXPECT_TRUE(rejected(cases[9]));  // no frame to look at: the station's error object

  // A board found: the check's answer as the command sends it.
  const std::vector<calib::Point2> corners{{100, 50}, {300, 60}, {200, 150}};
  const auto found = station::chessboard_detection({8, 6}, 640, 400, corners);
  ASSERT_TRUE(found);
  cases.push_back({"detect_station_chessboard", JsonReply{base::json::dump_compact(*found)}});
  testing_contract::expect_replies_follow_contract(cases);
}

// A station on the simulated arm, installed in the dispatcher's runtime, with
// one serial port in a fake sysfs tree.
class SimStationContract : public station::testing::SimStation {
 protected:
  void SetUp() override {
    SimStation::SetUp();
    add_port();
    auto station = open();
    ASSERT_NE(station, nullptr);
    harness.states->runtime = std::make_shared<StationRuntime>(station, "station", std::nullopt, tty_dir());
  }

  fs::path tty_dir() const { return dir.path() / "tty"; }

  // A USB ACM tty whose device link leads to the interface below the device
  // that carries the ids, as the kernel lays it out.
  void add_port() {
    const fs::path usb = dir.path() / "sys/devices/usb1/1-1";
    const fs::path interface = usb / "1-1:1.0";
    fs::create_directories(interface / "tty/ttyACM0");
    station::testing::write_text(usb / "idVendor", "7c3e\n");
    station::testing::write_text(usb / "idProduct", "4301\n");
    station::testing::write_text(usb / "product", "Kelmor\n");
    fs::create_directory_symlink(interface / "tty/ttyACM0", tty_dir() / "ttyACM0");
    fs::create_directory_symlink("../..", interface / "tty/ttyACM0/device");
  }

  Harness harness;
};

TEST_F(SimStationContract, ItsRepliesFollowTheScreensShapes) {
  const std::string center = R"("movement":"near","pose":"center")";
  // Torque first: the manual window opens only while no walk holds the arm.
  std::vector<ContractCase> cases{
      reply_case(harness, "station_snapshot", "{}"),
      station_command(harness, "set_axis", "{" + center + R"(,"joint":"j2","text":"+10"})"),
      station_command(harness, "set_axis", "{" + center + R"(,"joint":"j1","text":"99999"})"),
      station_command(harness, "set_axis", "{" + center + R"(,"joint":"j1","text":"twelve"})"),
      station_command(harness, "release_torque", "{}"),
      reply_case(harness, "station_snapshot", "{}"),
      station_command(harness, "nudge_to", R"({"movement":"near","pose":"up","walk":true})"),
      station_command(harness, "lock_torque", "{}"),
      station_command(harness, "add_pose", R"({"movement":"near","pose":"extra","from":"center"})"),
      station_command(harness, "clone_movement", R"({"source":"near","name":"near-2"})"),
      station_command(harness, "delete_pose", R"({"movement":"near","pose":"extra"})"),
      station_command(harness, "set_view_mode", R"({"mode":"stereo"})"),
      station_command(harness, "set_move_speed", R"({"speed":0})"),
      station_command(harness, "nudge_to", "{" + center + R"(,"joint":"j2","text":"2100"})"),
      station_command(harness, "nudge_to", R"({"movement":"near","pose":"up","walk":true})"),
      station_command(harness, "deploy", "{}"),
      station_command(harness, "stop", "{}"),
      reply_case(harness, "station_snapshot", "{}"),
      reply_case(harness, "list_station_serial_ports", "{}"),
      reply_case(harness, "set_station_serial_port", R"({"port":"/dev/ttyACM0"})"),
      reply_case(harness, "probe_station_arm", "{}"),
  };
  // The walks of this sequence are answered as walks (refused while the
  // manual window is open), and the manual window shows in the snapshot.
  for (const std::size_t walk : {6u, 13u, 14u}) {
    const auto* reply = std::get_if<JsonReply>(&cases[walk].reply);
    ASSERT_NE(reply, nullptr) << walk << " " << testing_dispatch::describe(cases[walk].reply);
    EXPECT_NE(reply->json.find(R"("walk":{)"), std::string::npos) << reply->json;
  }
  EXPECT_NE(testing_dispatch::describe(cases[6].reply).find(R"("requested":"refused")"), std::string::npos);
  const auto* manual = std::get_if<JsonReply>(&cases[5].reply);
  ASSERT_NE(manual, nullptr);
  EXPECT_NE(manual->json.find(R"("state":"MANUAL")"), std::string::npos) << manual->json;
  for (const std::size_t edit : {8u, 9u, 10u}) EXPECT_FALSE(rejected(cases[edit])) << testing_dispatch::describe(cases[edit].reply);
  EXPECT_TRUE(rejected(cases[3]));
  EXPECT_TRUE(rejected(cases[12]));
  testing_contract::expect_replies_follow_contract(cases);
}

}  // namespace
}  // namespace shell
