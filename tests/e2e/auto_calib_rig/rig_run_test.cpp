// Automatic runs end to end on the simulated station rig: the real station
// on the arm's pseudo-terminal, the rig's board through the simulated
// camera, the live session and the station's camera link, the real run
// thread and computation. One session, four runs:
//   1. from the taught counts with no positions file;
//   2. from the stored positions with one target three steps off, while the
//      positions directory is a full tmpfs (disk full);
//   3. a run whose quality gate fails;
//   4. a run stopped after its first poses.
// Each run prints the moves it made per target.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/live_session/tests/live_fixture.h"
#include "app/station/auto_calib/positioning.h"
#include "app/station/auto_calib/poses_file.h"
#include "app/station/config/tests/config_text.h"
#include "app/station/live_camera/live_session_feed.h"
#include "app/station/live_camera/session_camera_link.h"
#include "app/station/run/run.h"
#include "base/json.h"
#include "tools/fake_board/rig_guard.h"
#include "tools/station_rig/arm_and_rig.h"
#include "tools/station_rig/fixture.h"

namespace station {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::json::Value;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

using station_rig::ArmAndRig;

// What positioning did for one pose, read from the run's progress messages.
struct PoseMoves {
  bool probed = false;
  int corrections = 0;
  // The walk there, two probes each with its walk back, the corrections.
  int moves() const { return 1 + (probed ? 4 : 0) + corrections; }
};

struct Watched {
  std::map<std::string, PoseMoves> poses;  // by label
  std::vector<std::string> order;
  RunResult result;
  RunStatus status;
};

class AutoRunOnRig : public ArmAndRig, public live::LiveOnSimulatedCamera {
 protected:
  AutoRunOnRig() : live::LiveOnSimulatedCamera(station_rig::rig_camera(*rig)) {}

  void SetUp() override {
    ASSERT_EQ(start(depth_request()), "json \"1\"");
    feed_ = std::make_shared<LiveSessionFeed>(std::shared_ptr<live::LiveSessionSlot>(live_, &live_->slot()));
    link_ = std::make_shared<SessionCameraLink>(feed_, 5s);
    fs::create_directories(dir_.path() / "rig");
    fs::create_directories(dir_.path() / "tty");
  }
  void TearDown() override {
    station_.reset();
    link_.reset();
    feed_.reset();
    live::LiveOnSimulatedCamera::TearDown();
  }

  // A station on the rig's arm over this configuration text; the one
  // before is released first (it may hold the port for a moment).
  void open_station(const std::string& text) {
    station_.reset();
    testing::write_text(dir_.path() / "rig" / "station.toml", text);
    const StationServices services{.tty_class_dir = dir_.path() / "tty", .start_run = calibration_run_starter()};
    auto opened = Station::open(dir_.path() / "rig" / "station.toml", link_, arm->port_path(), services);
    for (int i = 0; i < 200 && !opened && opened.error().code == "arm_io"; ++i) {
      std::this_thread::sleep_for(10ms);
      opened = Station::open(dir_.path() / "rig" / "station.toml", link_, arm->port_path(), services);
    }
    ASSERT_TRUE(opened) << opened.error().message;
    station_ = *opened;
  }

  // As an operator looks at the live view before a run: the camera shows the
  // rig's board at park. Until the rig's first render the simulated camera
  // has only a plain picture, and a loaded machine can be slow to render.
  void wait_for_board_in_view() {
    std::string last;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      auto seen = grab_left_eye_chessboard(*link_, 8, 6);
      if (seen) return;
      last = seen.error();
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the board never came into view: " << last;
  }

  // Starts an automatic run and watches its progress until it ended;
  // `during` sees every status read.
  Watched run_auto(const std::function<void(const RunStatus&)>& during = {}) {
    Watched out;
    auto reply = station_->command(command::start, Value{{"auto", true}});
    EXPECT_TRUE(reply) << reply.error().message();
    if (!reply) return out;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < deadline) {
      const RunStatus status = station_->run_status();
      if (during) during(status);
      note(status, out);
      if (!station_->run_control().running->load() && status.phase >= 5) break;
      std::this_thread::sleep_for(5ms);
    }
    if (auto thread = station_->run_control().take_thread(); thread && thread->joinable()) thread->join();
    out.status = station_->run_status();
    const auto result = station_->last_run_result();
    EXPECT_TRUE(result) << "the run did not end";
    if (result) out.result = *result;
    return out;
  }

  // Every positioning move of a pose is shown for at least its walk's
  // travel and settle time, far longer than one poll.
  static void note(const RunStatus& status, Watched& out) {
    if (status.label.empty() || status.phase > 3) return;
    if (!out.poses.contains(status.label)) out.order.push_back(status.label);
    PoseMoves& pose = out.poses[status.label];
    if (status.message == status.label + ": no stored Jacobian, doing two probe moves to estimate the 2x2 first") {
      pose.probed = true;
    }
    const std::string search = status.label + ": edge search ";
    if (status.message.starts_with(search)) {
      pose.corrections = std::max(pose.corrections, std::atoi(status.message.c_str() + search.size()));
    }
  }

  static void print_moves(std::string_view run, const Watched& watched) {
    std::string line = fmt::format("[auto rig] {} moves per target:", run);
    for (const std::string& label : watched.order) {
      const PoseMoves& pose = watched.poses.at(label);
      line += fmt::format(" {}={}{}", label, pose.moves(), pose.probed ? "(probe)" : "");
    }
    std::printf("%s\n", line.c_str());
  }

  fs::path auto_dir() const { return dir_.path() / "out" / "station" / "auto-calib"; }
  fs::path poses_path() const { return auto_dir() / "poses.json"; }

  testing::TempDir dir_;
  std::shared_ptr<LiveSessionFeed> feed_;
  std::shared_ptr<SessionCameraLink> link_;
  std::shared_ptr<Station> station_;
};

// Fills a small tmpfs over `where` with `keep` as poses.json and a filler
// that takes every byte left. False when the mount is refused.
bool fill_small_tmpfs(const fs::path& where, const std::string& keep) {
  if (::mount("lq-auto-calib", where.c_str(), "tmpfs", 0, "size=64k,mode=755") != 0) return false;
  testing::write_text(where / "poses.json", keep);
  const int filler = ::open((where / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (filler < 0) return false;
  const std::string block(4096, '\0');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  const std::string byte(1, '\0');
  while (::write(filler, byte.data(), 1) > 0) {
  }
  ::close(filler);
  return true;
}

TEST_F(AutoRunOnRig, TaughtStoredFailedAndStoppedRuns) {
  const auto rig_decision = fake_board::decide_rig();
  if (rig_decision.verdict == fake_board::RigVerdict::fail) FAIL() << rig_decision.reason;
  const bool may_mount = rig_decision.verdict == fake_board::RigVerdict::run;
  if (!may_mount) std::printf("[auto rig] no disk-full case: %s\n", rig_decision.reason.c_str());

  const std::string config = station_rig::fixture_config(*rig, arm->port_path());
  open_station(config);
  ASSERT_TRUE(station_);
  ASSERT_FALSE(fs::exists(poses_path()));
  ASSERT_NO_FATAL_FAILURE(wait_for_board_in_view());

  // 1. From the taught counts: each distance probes at its first target
  // only, every target converges within six corrective moves, and the
  // calibration passes.
  const Watched first = run_auto();
  print_moves("first run", first);
  ASSERT_TRUE(first.result.ok) << first.result.line;
  ASSERT_EQ(first.order.size(), 15u);
  std::map<std::string, int> probes;
  for (const std::string& label : first.order) {
    const PoseMoves& pose = first.poses.at(label);
    probes[label.substr(0, label.find('.'))] += pose.probed;
    EXPECT_LE(pose.corrections, 6) << label;
    EXPECT_EQ(first.status.pose_states.at(label).rfind("Captured", 0), 0u) << label << ": " << first.status.pose_states.at(label);
  }
  EXPECT_EQ(probes, (std::map<std::string, int>{{"far", 1}, {"middle", 1}, {"near", 1}}));
  for (const char* movement : {"near", "middle", "far"}) EXPECT_TRUE(first.poses.at(fmt::format("{}.center", movement)).probed);

  const std::string written = read_text(poses_path());
  LoadedPositions stored = load_auto_positions(poses_path(), "8x6");
  ASSERT_EQ(stored.message, std::nullopt);
  ASSERT_EQ(stored.state.file.distances.size(), 3u);
  for (const DistanceRecord& distance : stored.state.file.distances) {
    EXPECT_EQ(distance.points.size(), 5u) << distance.label;
    EXPECT_TRUE(distance.jacobian) << distance.label;
  }

  // 2. From the stored positions, near.left moved three 40-count steps
  // towards the middle; the directory is full, so the write fails.
  DistanceRecord* near = nullptr;
  for (DistanceRecord& distance : stored.state.file.distances) {
    if (distance.label == "near") near = &distance;
  }
  ASSERT_TRUE(near);
  near->points.at("left")[0] = static_cast<std::uint16_t>(near->points.at("left")[0] + 120);
  const std::string edited = auto_poses_json(stored.state.file);
  bool mounted = false;
  if (may_mount) {
    mounted = fill_small_tmpfs(auto_dir(), edited);
    ASSERT_TRUE(mounted) << "cannot mount a small tmpfs on " << auto_dir();
  } else {
    testing::write_text(poses_path(), edited);
  }
  const Watched second = run_auto();
  print_moves("second run", second);
  ASSERT_TRUE(second.result.ok) << second.result.line;
  ASSERT_EQ(second.order.size(), 15u);
  for (const std::string& label : second.order) {
    const PoseMoves& pose = second.poses.at(label);
    EXPECT_FALSE(pose.probed) << label;
    if (label == "near.left") {
      EXPECT_GE(pose.corrections, 3);
      EXPECT_LE(pose.corrections, 6);
    } else {
      EXPECT_LE(pose.moves(), first.poses.at(label).moves()) << label;
    }
  }
  if (mounted) {
    const std::string note = fmt::format(
        " (writing auto-calibration positions back failed: failed to write the temporary auto-calibration position "
        "file {}: ",
        (auto_dir() / "poses.json.tmp").string());
    EXPECT_NE(second.result.line.find(note), std::string::npos) << second.result.line;
    EXPECT_TRUE(second.result.line.starts_with("Calibration complete: ")) << second.result.line;
    EXPECT_EQ(second.status.message, second.result.line);
    EXPECT_EQ(read_text(poses_path()), edited);
    EXPECT_FALSE(fs::exists(auto_dir() / "poses.json.tmp"));
    ASSERT_EQ(::umount2(auto_dir().c_str(), MNT_DETACH), 0);
    EXPECT_EQ(read_text(poses_path()), written);
  } else {
    EXPECT_EQ(second.result.line.find("writing auto-calibration positions back failed"), std::string::npos);
    testing::write_text(poses_path(), written);
  }

  // 3. A quality gate that fails leaves the file as it was.
  std::string strict = config;
  const auto baseline = strict.find("expect_baseline_mm = ");
  ASSERT_NE(baseline, std::string::npos);
  strict.replace(baseline, strict.find('\n', baseline) - baseline, "expect_baseline_mm = 80.0");
  open_station(strict);
  ASSERT_TRUE(station_);
  const Watched failed = run_auto();
  print_moves("quality-gate run", failed);
  EXPECT_FALSE(failed.result.ok);
  EXPECT_TRUE(failed.result.line.starts_with("calibration did not pass the quality gate: ")) << failed.result.line;
  EXPECT_EQ(read_text(poses_path()), written);

  // 4. So does a stopped run, stopped once the second pose is being placed.
  open_station(config);
  ASSERT_TRUE(station_);
  bool stopped = false;
  const Watched cut = run_auto([&](const RunStatus& status) {
    if (!stopped && status.index >= 2) {
      stopped = true;
      EXPECT_TRUE(station_->command(command::stop, Value::object()));
    }
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(cut.result.line, kStoppedLine);
  EXPECT_EQ(read_text(poses_path()), written);
}

}  // namespace
}  // namespace station
