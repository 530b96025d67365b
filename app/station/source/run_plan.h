#pragma once
// The run pose list and its checks: which taught poses a run walks, in what
// order, which the operator unchecked, and the fixed set of an automatic run.

#include <expected>
#include <string>
#include <vector>

#include "app/station/source/run_records.h"

namespace station {

// The built-in poses, in run order.
inline constexpr std::array<std::string_view, 5> kBuiltInPoseOrder{"center", "up", "down", "left", "right"};

struct RunPoseList {
  std::vector<PlannedPose> poses;       // numbered 1..n across all groups
  std::vector<std::string> untaught;    // groups without any pose, in file order
  std::vector<std::string> problems;    // rendered; the list is unusable while any stands
};

// Per group in file order (groups without a pose are named, not run): the
// built-in poses, then the others in byte order. A pose with a count above
// 4095 is left out with one problem naming its first bad axis; no pose at
// all is a problem too.
RunPoseList build_run_pose_list(const std::vector<MovementGroup>& groups);

struct SkippedPoses {
  std::vector<PlannedPose> kept;      // renumbered 1..n
  std::vector<std::string> skipped;   // labels, in plan order
  std::vector<std::string> unknown;   // given names that are no label, once each, in the given order
};

// Moves every pose whose "{movement}.{pose}" is named to the skipped list.
SkippedPoses skip_named_poses(std::vector<PlannedPose> poses, const std::vector<std::string>& names);

// The 15 poses of an automatic run: the five built-in poses of each of the
// first three groups, numbered 1..15; or the reason there are not.
std::expected<std::vector<PlannedPose>, std::string> check_auto_poses(const std::vector<MovementGroup>& groups,
                                                                      const std::vector<PlannedPose>& run_list);

// "{movement}.{pose}".
std::string planned_pose_label(const PlannedPose& pose);

}  // namespace station
