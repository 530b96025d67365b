/*
 * Builds and writes run_manifest.json, which records the run's plan, one entry per pose record and
 * the run's final status and line. run_manifest_text assembles the JSON text, with a count of
 * captured poses and non-finite numbers written as null. write_run_manifest adds the finish time
 * from the station clock and writes the text through the atomic-file helper.
 */
#include "app/station/run/manifest.h"

#include <fmt/format.h>

#include <cmath>

#include "app/station/run/run_steps.h"
#include "base/atomic_file.h"
#include "base/json.h"

namespace station {
namespace {

using base::json::Ordered;

// A fixed text stored under "note" in every manifest; it is never formatted.
constexpr std::string_view kManifestNote =
    "joint motion is **open loop**: this records only what command was sent, how long we waited, and what was "
    "captured.0x33/0x45 bypass AT32, so there is no readback of where this motion landed; chessboard detection is also "
    "only a necessary condition.";

// JSON has no representation for NaN or infinity, so such values become null rather than invalid
// output.
Ordered finite_or_null(double value) { return std::isfinite(value) ? Ordered(value) : Ordered(nullptr); }

// Each pose record keeps both its requested and applied counts, its clamped and unreachable axes,
// and its image file names. Failed poses have empty file names and a reason.
Ordered record_json(const RunPoseRecord& r) {
  Ordered out = Ordered::object();
  out["index"] = r.index;
  out["label"] = r.label;
  out["movement"] = r.movement;
  out["pose"] = r.pose;
  out["requested"] = r.requested;
  out["applied"] = r.applied;
  out["clamped"] = r.clamped;
  out["unreachable"] = r.unreachable;
  out["estimated_move_ms"] = r.estimated_move_ms;
  out["status"] = r.status;
  out["reason"] = r.reason;
  out["left"] = r.left;
  out["right"] = r.right;
  return out;
}

}  // namespace

std::string run_manifest_text(const std::filesystem::path& run_dir, const RunPlan& plan,
                              const std::vector<RunPoseRecord>& records, std::string_view status,
                              std::string_view line, std::uint64_t finished_unix_s) {
  std::uint64_t captured = 0;
  Ordered poses = Ordered::array();
  for (const RunPoseRecord& record : records) {
    // Only records whose status is exactly "captured" are counted, while every record, failed ones
    // included, goes into "poses".
    if (record.status == "captured") ++captured;
    poses.push_back(record_json(record));
  }
  Ordered out = Ordered::object();
  out["kind"] = "station_calibration_run";
  out["status"] = status;
  out["line"] = line;
  // Only the directory's own name is stored, not the full path.
  out["run_dir"] = run_dir.filename().string();
  out["finished_unix_s"] = finished_unix_s;
  out["planned"] = plan.poses.size();
  out["captured"] = captured;
  out["skipped_movements"] = plan.skipped_movements;
  out["skipped_poses"] = plan.skipped_poses;
  Ordered park = Ordered::array();
  // The park position is written as a plain array built from axis_counts.
  for (const auto count : axis_counts(plan.park_counts)) park.push_back(count);
  out["park_counts"] = std::move(park);
  out["move_speed"] = plan.move_speed;
  out["calibration_pattern"] = plan.calibration_pattern;
  out["spacing_mm"] = finite_or_null(plan.spacing_mm);
  out["min_pairs"] = plan.min_pairs;
  out["min_pitch_px"] = finite_or_null(plan.min_pitch_px);
  out["expect_baseline_mm"] = finite_or_null(plan.expect_baseline_mm);
  out["baseline_tolerance_mm"] = finite_or_null(plan.baseline_tolerance_mm);
  // An absent config path is written as null.
  out["config_path"] = plan.config_path ? Ordered(*plan.config_path) : Ordered(nullptr);
  out["poses"] = std::move(poses);
  out["note"] = kManifestNote;
  return base::json::dump_pretty(out) + "\n";
}

std::expected<void, std::string> write_run_manifest(const std::filesystem::path& run_dir, const RunPlan& plan,
                                                    const std::vector<RunPoseRecord>& records, std::string_view status,
                                                    std::string_view line, const StationClock& clock) {
  const std::filesystem::path path = run_dir / kRunManifestName;
  // The finish time is taken at the moment of writing, so each write of the same run stamps its
  // own time.
  const std::string text = run_manifest_text(run_dir, plan, records, status, line, unix_now_seconds(clock));
  if (auto written = base::write_file_atomically(path, text); !written) {
    // The error names the target path and carries the helper's message.
    return std::unexpected(fmt::format("failed to write the run manifest {}: {}", path.string(), written.error().message));
  }
  return {};
}

}  // namespace station
