/*
 * Provides an AutorunHost whose every hook reads or writes a public field of FakeHost. A test sets
 * the fields, calls run(), then checks what was printed, sent, opened and read. The snapshot and
 * command scripts see time only through elapsed() on the manual clock. The free helpers build
 * profiles, devices and snapshot JSON with the keys the harness reads, and refused and replied
 * build the two kinds of station answer.
 */
#pragma once
// A host for the harness with nothing behind it: one station whose
// snapshots and replies a test scripts against a manual clock, an inventory
// and a session answer set per test, and every printed line kept.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/autorun/autorun.h"
#include "app/station/source/stub_source.h"
#include "app/station/source/tests/fake_sources.h"
#include "base/clock.h"

namespace autorun::testing {

using base::json::Ordered;
using base::json::Value;
using namespace std::chrono_literals;

// One profile object as the inventory writes it (the keys the harness reads).
inline Ordered profile(const std::string& serial, int stream, int index, bool previewable = true) {
  Ordered out;
  out["deviceSerial"] = serial;
  out["fps"] = 30;
  out["height"] = 400;
  // Stream 1 gets Z16 and every other stream MJPG, which the selection line shows as "640×400@30
  // Z16" for the primary.
  out["nativeFormat"] = stream == 1 ? "Z16" : "MJPG";
  out["previewSupport"] = {{"reason", nullptr}, {"supported", previewable}};
  out["profileIndex"] = index;
  out["streamId"] = stream;
  out["width"] = 640;
  return out;
}

inline shell::DeviceRecord device(const std::string& serial) {
  // The id joins a fixed USB identity with the serial, so two cameras differ only by serial.
  return shell::DeviceRecord{.id = "usb:2b3c:0a10:" + serial,
                             .serial = serial,
                             .model = "R7X2",
                             .usb_identity = "2b3c:0a10",
                             .backend = "uvc",
                             .control_transport = "uvcVendor"};
}

// A camera with streams 1 to 4 previewable, profile index 10 × stream.
inline void add_camera(shell::DeviceInventory& inventory, const std::string& serial) {
  inventory.devices.push_back(device(serial));
  // Indexes come out as 10, 20, 30 and 40, the numbers the session request is checked against.
  for (int stream = 1; stream <= 4; ++stream) inventory.profiles.push_back(profile(serial, stream, 10 * stream));
}

// A snapshot with the keys the harness reads.
struct Snap {
  // The defaults describe an idle station offering an enabled "start", with no upload in progress.
  std::string action = "start";
  bool enabled = true;
  std::string state = "IDLE";
  std::string message;
  bool result_ok = false;
  std::string result_line;
  std::string deploy_state = "idle";
  std::string deploy_line;
  std::vector<std::string> log;

  Value json() const {
    return Value{{"primary", {{"action", action}, {"enabled", enabled}}},
                 {"state", state},
                 {"state_label", state == "IDLE" ? "Idle" : state == "RUNNING" ? "Calibrating" : ""},
                 {"message", message},
                 {"manual", {{"released", false}, {"pending", false}}},
                 {"result", {{"ok", result_ok}, {"line", result_line}, {"run_dir", "/x/run/"}}},
                 {"deploy", {{"state", deploy_state}, {"line", deploy_line}}},
                 {"log", log},
                 {"engine", {{"last_engine", "opencv"}, {"name", "opencv-fisheye"}, {"label", "OpenCV fisheye"}}}};
  }
};

// The refusal body carries code and error, the two keys refusal_of reads.
inline station::StationAnswer refused(const std::string& code, const std::string& error) {
  return std::unexpected(Value{{"code", code}, {"error", error}, {"ok", false}});
}

// The result sits under "result", where autorun_command looks for note or line.
inline station::StationAnswer replied(Value result) { return Value{{"ok", true}, {"result", std::move(result)}}; }

class FakeHost {
 public:
  base::ManualClock clock;
  // Defaults to the serial of the one camera the constructor adds, so a default run passes the
  // serial check.
  std::map<std::string, std::string, std::less<>> env{{"VORLIX_PELVARON_AUTORUN_SERIAL", "KVZ0001"}};
  // A runtime over a recording source named "station" with no reason, so a default run passes the
  // stub check.
  std::shared_ptr<station::StationRuntime> runtime = std::make_shared<station::StationRuntime>(
      std::make_shared<station::testing::RecordingSource>(), "station", std::nullopt);
  std::shared_ptr<shell::NativeState> state = std::make_shared<shell::NativeState>();
  std::expected<shell::DeviceInventory, shell::CommandError> inventory = shell::DeviceInventory{};
  std::expected<std::string, shell::CommandError> session = std::string("session-7");
  // The station: a snapshot for the time since the start, the answer to a
  // command (a reply with a note by default).
  std::function<station::StationAnswer(std::chrono::nanoseconds)> snapshot;
  // When left empty, every command is answered with a note of its name plus " accepted".
  std::function<station::StationAnswer(std::string_view)> answer;

  std::vector<std::string> lines;
  // Command names in the order they were sent, refused ones included, since a name is recorded
  // before it is answered.
  std::vector<std::string> sent;
  // Holds the last session request, even when session is set to an error.
  std::optional<shell::StartLiveSessionRequest> opened;
  // Counts every snapshot call, refused or not.
  int snapshots_read = 0;

  FakeHost() { add_camera(*inventory, "KVZ0001"); }

  // Time since the clock's epoch. The scripts compare it against fixed offsets such as 1s.
  std::chrono::nanoseconds elapsed() const { return clock.monotonic_now().time_since_epoch(); }

  // Every hook captures this, so the FakeHost must outlive the returned host and any run that uses
  // it.
  AutorunHost host() {
    AutorunHost h;
    h.station_runtime = [this] { return runtime; };
    h.native_state = [this] { return state; };
    h.enumerate_devices = [this](shell::NativeState&) { return inventory; };
    h.open_live_session = [this](shell::NativeState&, const shell::StartLiveSessionRequest& request) {
      opened = request;
      return session;
    };
    h.snapshot = [this](station::StationSource&) {
      ++snapshots_read;
      return snapshot(elapsed());
    };
    h.command = [this](station::StationSource&, std::string_view name, const Value& args) -> station::StationAnswer {
      // A failed check here marks the test failed, but the command is still recorded and answered.
      EXPECT_EQ(args, Value::object());
      sent.emplace_back(name);
      if (answer) return answer(name);
      return replied({{"note", std::string(name) + " accepted"}});
    };
    h.environment = [this](std::string_view name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // The harness gets the manual clock, so elapsed() sees exactly the time the harness advanced.
    h.clock = &clock;
    h.print = [this](std::string_view line) { lines.emplace_back(line); };
    return h;
  }

  int run() { return autorun_main(host()); }

  bool printed(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  // Counts lines by prefix, so repeated notices whose tails differ are counted together.
  std::size_t count_starting(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  std::string all_lines() const {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
  }
};

}  // namespace autorun::testing
