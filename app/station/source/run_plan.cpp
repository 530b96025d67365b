/*
 * Turns taught movement groups into the numbered pose list a run walks, drops the poses the
 * operator named, picks the fixed 15-pose set of an automatic run, and copies the configuration
 * values into a RunPlan. Each step renumbers its output from 1, so callers can chain
 * build_run_pose_list, skip_named_poses and make_run_plan without fixing indexes themselves.
 */
#include "app/station/source/run_plan.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/station/source/config_seconds.h"
#include "app/station/source/station.h"

namespace station {
namespace {

// The group's pose names in run order: built-in first, then the others in
// byte order (the map is already sorted).
std::vector<std::string> run_order(const MovementGroup& group) {
  std::vector<std::string> names;
  for (const std::string_view name : kBuiltInPoseOrder) {
    // The map is keyed by std::string, so each view is copied to look it up.
    if (group.poses.contains(std::string(name))) names.emplace_back(name);
  }
  for (const auto& [name, counts] : group.poses) {
    // Built-in names were already added above; skipping them here keeps each pose in the list
    // once.
    if (std::find(kBuiltInPoseOrder.begin(), kBuiltInPoseOrder.end(), name) == kBuiltInPoseOrder.end()) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace

std::string planned_pose_label(const PlannedPose& pose) { return fmt::format("{}.{}", pose.movement, pose.pose); }

RunPoseList build_run_pose_list(const std::vector<MovementGroup>& groups) {
  RunPoseList out;
  for (const MovementGroup& group : groups) {
    // A group with no poses is only named in untaught, so it never reaches the count check.
    if (group.poses.empty()) {
      out.untaught.push_back(group.name);
      continue;
    }
    for (const std::string& name : run_order(group)) {
      const JointCounts& counts = group.poses.at(name);
      // Only the first count above kMaxJointCount is reported, and the whole pose is dropped.
      const auto bad = std::find_if(counts.begin(), counts.end(),
                                    [](std::uint16_t count) { return count > kMaxJointCount; });
      if (bad != counts.end()) {
        // The axis is numbered from 1: a bad third count gives axis 3.
        out.problems.push_back(fmt::format(
            "invalid pose counts: {} in {}.{} (no truncation, no zero padding)",
            fmt::format("axis {} count {} is outside the valid range {}..={}", bad - counts.begin() + 1, *bad, 0,
                        kMaxJointCount),
            group.name, name));
        continue;
      }
      // A number is taken only when a pose is kept, so dropped poses leave no gaps.
      out.poses.push_back({.movement = group.name, .pose = name, .index = out.poses.size() + 1, .counts = counts});
    }
  }
  // This also fires when poses were taught but every one was dropped by the count check.
  if (out.poses.empty()) {
    out.problems.emplace_back(
        "no runnable pose: none of the configured movements has any pose counts (teach at least one group first)");
  }
  return out;
}

SkippedPoses skip_named_poses(std::vector<PlannedPose> poses, const std::vector<std::string>& names) {
  SkippedPoses out;
  // Turning the names into a set makes repeated names harmless.
  const std::set<std::string> wanted(names.begin(), names.end());
  std::set<std::string> labels;
  for (PlannedPose& pose : poses) {
    std::string label = planned_pose_label(pose);
    // Every pose's label is collected so that names matching no pose can be found afterwards.
    labels.insert(label);
    if (wanted.contains(label)) {
      out.skipped.push_back(std::move(label));
    } else {
      // Kept poses are renumbered without gaps: skipping pose 2 of 3 leaves indexes 1 and 2.
      pose.index = out.kept.size() + 1;
      out.kept.push_back(std::move(pose));
    }
  }
  std::set<std::string> reported;
  for (const std::string& name : names) {
    // The reported set stops a name given twice from being listed twice as unknown.
    if (!labels.contains(name) && reported.insert(name).second) out.unknown.push_back(name);
  }
  return out;
}

std::expected<std::vector<PlannedPose>, std::string> check_auto_poses(const std::vector<MovementGroup>& groups,
                                                                      const std::vector<PlannedPose>& run_list) {
  // Only the first three groups are used, so more than three groups is allowed.
  if (groups.size() < 3) {
    return std::unexpected(
        fmt::format("automatic calibration needs 3 distances (the config only has {} movement groups)", groups.size()));
  }
  std::vector<PlannedPose> out;
  std::vector<std::string> missing;
  // Poses are looked up in run_list, not in the groups, so a pose that was dropped for bad counts
  // or skipped counts as missing.
  for (std::size_t g = 0; g < 3; ++g) {
    for (const std::string_view name : kBuiltInPoseOrder) {
      const auto found = std::find_if(run_list.begin(), run_list.end(), [&](const PlannedPose& pose) {
        return pose.movement == groups[g].name && pose.pose == name;
      });
      if (found == run_list.end()) {
        missing.push_back(fmt::format("{}.{}", groups[g].name, name));
        continue;
      }
      PlannedPose pose = *found;
      // Numbered in the order it is built, group then built-in order, giving 1..15.
      pose.index = out.size() + 1;
      out.push_back(std::move(pose));
    }
  }
  // Every missing pose is gathered before this check, so one message lists them all.
  if (!missing.empty()) {
    return std::unexpected(
        fmt::format("automatic calibration needs all five built-in poses taught for every distance; still missing: {}",
                    fmt::join(missing, ", ")));
  }
  return out;
}

RunPlan make_run_plan(std::vector<PlannedPose> poses, std::vector<std::string> skipped_movements,
                      std::vector<std::string> skipped_poses, const StationConfig& config, bool auto_mode,
                      bool auto_upload) {
  const CalibrationConfig& calibration = config.calibration;
  // The settle time passes through configured_seconds and is clamped; config_path is left empty
  // here.
  return RunPlan{
      .poses = std::move(poses),
      .skipped_movements = std::move(skipped_movements),
      .skipped_poses = std::move(skipped_poses),
      .calibration_pattern = calibration.pattern,
      .spacing_mm = calibration.spacing_mm,
      .min_pitch_px = calibration.min_pitch_px,
      .expect_baseline_mm = calibration.expect_baseline_mm,
      .baseline_tolerance_mm = calibration.baseline_tolerance_mm,
      .min_pairs = calibration.min_pairs,
      .retry_scales = {kRetryScales.begin(), kRetryScales.end()},
      .config_path = std::nullopt,
      .settle = configured_seconds(config.settle_s),
      .walk_settings = edit_walk_params(config),
      .park_counts = config.park_counts,
      .move_speed = config.move_speed,
      .auto_mode = auto_mode,
      .auto_upload = auto_upload,
  };
}

}  // namespace station
