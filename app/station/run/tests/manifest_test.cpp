// run_manifest.json byte for byte, and its write through a temporary.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/station/config/tests/config_text.h"
#include "app/station/run/manifest.h"
#include "base/clock.h"

namespace station {
namespace {

namespace fs = std::filesystem;

// NaN spacing has to come out as JSON null, and the six park counts as an integer list.
RunPlan small_plan() {
  RunPlan plan;
  plan.poses = {PlannedPose{"near", "center", 1, {2048, 2048, 2048, 2048, 2048, 1200}},
                PlannedPose{"near", "up", 2, {2048, 2000, 2048, 2048, 2048, 1200}}};
  plan.skipped_movements = {"far"};
  plan.skipped_poses = {"mid.left"};
  plan.calibration_pattern = "8x6";
  plan.spacing_mm = std::nan("");
  plan.min_pitch_px = 12.5;
  plan.expect_baseline_mm = 50;
  plan.baseline_tolerance_mm = 2;
  plan.min_pairs = 8;
  plan.park_counts = {2043, 2092, 1195, 1250, 2000, 1200};
  plan.move_speed = 300;
  return plan;
}

// The failed record sets only its request, so the expected text shows empty applied, clamped and
// unreachable lists, a zero move estimate and empty file names.
std::vector<RunPoseRecord> two_records() {
  RunPoseRecord captured{.label = "near.center",
                         .movement = "near",
                         .pose = "center",
                         .requested = {2048, 2048, 2048, 2048, 2048, 1200},
                         .applied = {2048, 2048, 2048, 2048, 2048, 1200},
                         .clamped = {6},
                         .unreachable = {},
                         .reason = "",
                         .left = "near-center_left.jpg",
                         .right = "near-center_right.png",
                         .status = "captured",
                         .index = 1,
                         .estimated_move_ms = 840};
  RunPoseRecord failed{.label = "near.up",
                       .movement = "near",
                       .pose = "up",
                       .requested = {2048, 2000, 2048, 2048, 2048, 1200},
                       .status = "failed",
                       .index = 2};
  // The reason is set after construction and must appear verbatim in the second pose entry.
  failed.reason = "could not grab this left/right pair: x";
  return {captured, failed};
}

// Only status and line vary; run_dir keeps just the last path component, planned counts plan poses
// (2), captured counts captured records (1), and the baseline fields print as 50.0 and 2.0 while
// min_pitch_px stays 12.5.
std::string expected_text(std::string_view status, std::string_view line) {
  return std::string(R"({
  "kind": "station_calibration_run",
  "status": ")") + std::string(status) + R"(",
  "line": ")" + std::string(line) + R"(",
  "run_dir": "2025-03-09-141502",
  "finished_unix_s": 1741529702,
  "planned": 2,
  "captured": 1,
  "skipped_movements": [
    "far"
  ],
  "skipped_poses": [
    "mid.left"
  ],
  "park_counts": [
    2043,
    2092,
    1195,
    1250,
    2000,
    1200
  ],
  "move_speed": 300,
  "calibration_pattern": "8x6",
  "spacing_mm": null,
  "min_pairs": 8,
  "min_pitch_px": 12.5,
  "expect_baseline_mm": 50.0,
  "baseline_tolerance_mm": 2.0,
  "config_path": "/etc/kelmor/config.kelmor.toml",
  "poses": [
    {
      "index": 1,
      "label": "near.center",
      "movement": "near",
      "pose": "center",
      "requested": [
        2048,
        2048,
        2048,
        2048,
        2048,
        1200
      ],
      "applied": [
        2048,
        2048,
        2048,
        2048,
        2048,
        1200
      ],
      "clamped": [
        6
      ],
      "unreachable": [],
      "estimated_move_ms": 840,
      "status": "captured",
      "reason": "",
      "left": "near-center_left.jpg",
      "right": "near-center_right.png"
    },
    {
      "index": 2,
      "label": "near.up",
      "movement": "near",
      "pose": "up",
      "requested": [
        2048,
        2000,
        2048,
        2048,
        2048,
        1200
      ],
      "applied": [],
      "clamped": [],
      "unreachable": [],
      "estimated_move_ms": 0,
      "status": "failed",
      "reason": "could not grab this left/right pair: x",
      "left": "",
      "right": ""
    }
  ],
  "note": "joint motion is **open loop**: this records only what command was sent, how long we waited, and what was captured.0x33/0x45 bypass AT32, so there is no readback of where this motion landed; chessboard detection is also only a necessary condition."
}
)";
}

// Every status uses the same layout, so one template checks all five byte for byte.
TEST(RunManifest, GoldenBytesForEveryStatus) {
  RunPlan plan = small_plan();
  plan.config_path = "/etc/kelmor/config.kelmor.toml";
  const struct {
    const char* status;
    const char* line;
  } cases[] = {
      {"succeeded", "Calibration complete: ok; package written to /r/calib"},
      {"quality_gate_failed", "calibration did not pass the quality gate: P3 failed"},
      {"cancelled", "Stopped by the operator"},
      {"insufficient_pairs", "only 1 usable calibration poses"},
      {"compute_failed", "calibration computation failed: x"},
  };
  for (const auto& c : cases) {
    // The finish time is passed in as Unix seconds here; the file-writing test below reads it from
    // a clock instead.
    EXPECT_EQ(run_manifest_text("/runs/2025-03-09-141502", plan, two_records(), c.status, c.line, 1741529702),
              expected_text(c.status, c.line))
        << c.status;
  }
}

TEST(RunManifest, WrittenWholeAndNeverOver) {
  testing::TempDir dir;
  // The manual clock's system time must come out unchanged as finished_unix_s.
  const base::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1741529702)));
  RunPlan plan = small_plan();
  ASSERT_TRUE(write_run_manifest(dir.path(), plan, two_records(), "cancelled", "Stopped by the operator", clock));
  std::ifstream in(dir.path() / "run_manifest.json");
  std::stringstream text;
  text << in.rdbuf();
  // The plan has no config path here, so it is written as null.
  EXPECT_NE(text.str().find("\"config_path\": null,"), std::string::npos);
  EXPECT_NE(text.str().find("\"finished_unix_s\": 1741529702,"), std::string::npos);
  // One manifest per run: an existing one is never overwritten.
  auto again = write_run_manifest(dir.path(), plan, {}, "cancelled", "Stopped by the operator", clock);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("failed to write the run manifest " + (dir.path() / "run_manifest.json").string() +
                                        ": "));
  // The refused write leaves no temporary file beside the manifest: the directory holds exactly
  // one entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace station
