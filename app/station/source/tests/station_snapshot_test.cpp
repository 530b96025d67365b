// The real station's snapshot as JSON, against goldens: idle with a
// configuration problem, after a run, running, the manual window, the log's
// order; and a snapshot answered while a command holds the station mutex.
// LQ_UPDATE_GOLDEN=1 rewrites the goldens from the current output.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/station/config/tests/config_text.h"
#include "app/station/ipc/snapshot_json.h"
#include "app/station/source/station.h"
#include "app/station/source/tests/run_station_fixture.h"
#include "tests/support/source_path.h"

namespace station {
namespace {

using base::json::Value;
using testing::ConfigText;
using testing::taught_group;

// The temporary directory reads as "{dir}".
void expect_golden(Station& station, const std::string& name, const std::filesystem::path& dir) {
  // Pretty-printed JSON with a trailing newline is what the golden holds.
  auto json = station_snapshot_json(station);
  ASSERT_TRUE(json);
  std::string text = base::json::dump_pretty(*json) + "\n";
  const std::string temp = dir.string();
  // Every occurrence of the temporary directory is replaced by "{dir}", so goldens do not depend
  // on where the test ran. The search resumes at the replaced spot, and the inserted "{dir}" is
  // not matched again.
  for (auto at = text.find(temp); at != std::string::npos; at = text.find(temp, at)) text.replace(at, temp.size(), "{dir}");
  const std::string path = lq::testing::source_path("app/station/source/tests/golden/" + name);
  // With LQ_UPDATE_GOLDEN=1 the current text is written before the golden is read back, so that
  // run compares the text with itself. Without the variable, a missing golden reads as empty and
  // the comparison fails.
  if (const char* update = std::getenv("LQ_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << name;
}

using StationSnapshotGolden = testing::RunStation;

TEST_F(StationSnapshotGolden, IdleWithAConfigurationProblem) {
  ConfigText text;
  // Two groups named "near" make the configuration problem that the idle snapshot shows.
  text.movements = taught_group("near", 1800) + taught_group("near", 1900);
  auto station = open_run(text);
  ASSERT_TRUE(station);
  station->log("a line of the station log");
  expect_golden(*station, "idle_config_problem.json", dir.path());
}

TEST_F(StationSnapshotGolden, AfterAFinishedRun) {
  auto station = open_run();
  ASSERT_TRUE(station);
  // Status and result are set directly, without begin_run, so the golden captures how the last
  // status and result look when no run has been started through the station.
  station->run_control().status->set(RunStatus{.label = "near.up",
                                               .movement = "near",
                                               .pose = "up",
                                               .message = "calibration passed the quality gate",
                                               .run_dir = "/runs/20261213-224000",
                                               .index = 2,
                                               .total = 2,
                                               .captured = 2,
                                               .pairs = 2,
                                               .failed = 0,
                                               .pose_states = {{"near.center", "Captured (8x6)"},
                                                               {"near.up", "Captured (8x6)"}},
                                               .phase = 5});
  station->run_control().result->set(RunResult{.line = "calibration passed the quality gate",
                                               .run_dir = "/runs/20261213-224000",
                                               .package_dir = "/runs/20261213-224000/calib",
                                               .total = 2,
                                               .captured = 2,
                                               .pairs = 2,
                                               .finished_unix_s = 1797195600,
                                               .ok = true});
  expect_golden(*station, "after_run.json", dir.path());
}

TEST_F(StationSnapshotGolden, RunningWithOneRunningRow) {
  ConfigText text;
  text.movements = taught_group("near", 1800) + taught_group("far", 2200);
  auto station = open_run(text);
  ASSERT_TRUE(station);
  // begin_run goes through the RecordedRuns starter, which marks the run as running without
  // starting a thread. The status set below then supplies one moving row and one failed row.
  ASSERT_TRUE(station->begin_run());
  station->run_control().status->set(RunStatus{.label = "far.up",
                                               .movement = "far",
                                               .pose = "up",
                                               .message = "walking to far.up",
                                               .run_dir = "/runs/20261213-224100",
                                               .index = 7,
                                               .total = 10,
                                               .captured = 5,
                                               .pairs = 5,
                                               .failed = 1,
                                               .pose_states = {{"near.left", "Failed: no chessboard"},
                                                               {"far.up", "Moving"}},
                                               .phase = 2});
  expect_golden(*station, "running.json", dir.path());
}

// Total: near has 5 rows, far has 5 and mid has 2 (center and tilt), which makes 12. Missing lists
// the built-in poses that mid lacks, in built-in order. The extra pose tilt is not expected in any
// other group.
TEST_F(StationSnapshotGolden, NoRunTotalCountsTheRowsAndMissingPoses) {
  ConfigText text;
  // 12 rows; "mid" has only its center and a pose of its own.
  text.movements = taught_group("near", 1800) + taught_group("far", 2200) +
                   "[[movements]]\nname = \"mid\"\ncenter = [2000, 2048, 2048, 2048, 2048, 1200]\n"
                   "tilt = [2010, 2048, 2048, 2048, 2048, 1200]\n";
  auto station = open_run(text);
  ASSERT_TRUE(station);
  auto json = station_snapshot_json(*station);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["total"], 12);
  EXPECT_EQ((*json)["progress"], "12 poses in total");
  EXPECT_EQ((*json)["poses"]["missing"].dump(), R"(["mid.up","mid.down","mid.left","mid.right"])");
  expect_golden(*station, "rows_missing.json", dir.path());
}

TEST_F(StationSnapshotGolden, ManualWindowAt37Seconds) {
  auto station = open_run();
  ASSERT_TRUE(station);
  ASSERT_TRUE(station->command(command::release_torque, Value::object()));
  // Releasing torque opens the manual window, and the manual clock is then moved 563 seconds on.
  // The golden's name ties that moment to 37 seconds.
  clock->advance(std::chrono::seconds(563));
  expect_golden(*station, "manual_37s.json", dir.path());
}

TEST_F(StationSnapshotGolden, LogAssemblyOrder) {
  ConfigText text;
  text.movements = taught_group("near", 1800) + taught_group("near", 1900);
  auto station = open_run(text);
  ASSERT_TRUE(station);
  station->log("station line 1");
  station->log("station line 2");
  {
    std::lock_guard lock(station->shared().mutex);
    StationSharedFields& f = station->shared().fields;
    // The walk thread must not take up the walks planted below: it would log
    // its start line between them and the snapshot. Asked to stop, it ends
    // at its next wake instead.
    f.stop_requested = true;
    f.log.push("shared line");
    // A waiting walk with an empty label is shown by its counts alone, as the expected "waiting"
    // line below confirms.
    f.walk_in_flight = QueuedWalk{"near.up", {1810, 2048, 2048, 2048, 2048, 1200}};
    f.walk_waiting = QueuedWalk{"", {1820, 2048, 2048, 2048, 2048, 1200}};
    f.walk_note = "giving up the walk";
  }
  {
    std::lock_guard lock(station->deploy_status().mutex);
    station->deploy_status().state = DeployState::failed;
    station->deploy_status().line = "swap failed";
    // The blank line and the whitespace-only line in the detail must not reach the log, and
    // neither must the empty text after the final newline.
    station->deploy_status().detail = "first detail line\n\n   \nsecond detail line\n";
  }
  // The snapshot is taken before the planted walks are cleared, so the walk queue lines appear in
  // it.
  auto json = station_snapshot_json(*station);
  {
    // Nothing will walk these: leave the queue empty for the release.
    std::lock_guard lock(station->shared().mutex);
    station->shared().fields.walk_in_flight.reset();
    station->shared().fields.walk_waiting.reset();
  }
  ASSERT_TRUE(json);
  const auto& log = (*json)["log"];
  ASSERT_GE(log.size(), 9u);
  std::vector<std::string> tail;
  // Only the last nine entries are compared, because the log may hold earlier lines from opening.
  // The expected order is: shared log, walk queue (in flight, waiting, note), configuration
  // problem, station log, then the deploy detail lines.
  for (std::size_t i = log.size() - 9; i < log.size(); ++i) tail.push_back(log[i].get<std::string>());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "shared line",
                      "walk queue: in flight near.up ([1810, 2048, 2048, 2048, 2048, 1200])",
                      "walk queue: waiting [1820, 2048, 2048, 2048, 2048, 1200]",
                      "walk queue: giving up the walk",
                      "configuration problem: movement near appears 2 times",
                      "station line 1",
                      "station line 2",
                      "first detail line",
                      "second detail line",
                  }));
  // The deploy object carries only line and state; its detail goes into the log instead.
  EXPECT_EQ(base::json::dump_compact((*json)["deploy"]), R"({"line":"swap failed","state":"failed"})");
}

TEST_F(StationSnapshotGolden, AnsweredWhileACommandHoldsTheStation) {
  auto station = open_run();
  ASSERT_TRUE(station);
  // json starts as an error, so if the call never ran, the ASSERT below fails instead of reading
  // an unset value.
  std::expected<Value, Value> json = std::unexpected(Value());
  // The silenced arm leaves a read_pose holding the station mutex until its time-out. The snapshot
  // has to return before that read does, and after such a read the state is still IDLE.
  EXPECT_TRUE(answered_while_held(*station, [&] { json = station_snapshot_json(*station); }))
      << "the snapshot waited for the station mutex";
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["state"], "IDLE");
}

}  // namespace
}  // namespace station
