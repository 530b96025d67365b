/*
 * Each public edit here hands edit_config_file a plan lambda that receives the file's text and its
 * parsed document, checks the request against the raw records, and returns an error, no edit, or a
 * PlannedEdit. A PlannedEdit pairs the new text, made by the line editor, with a copy of the
 * parsed root changed the same way, describing what the new text should read as. plan_movement_key
 * is the shared path for setting or removing one pose key. Groups are always looked up as the
 * first group of a name, as find_movement_group_lines finds the first group with that name too.
 */
#include "app/station/config/pose_edits.h"

#include <algorithm>
#include <fmt/format.h>

#include "app/station/config/config_location.h"
#include "app/station/config/config_reader.h"
#include "app/station/config/line_editor.h"
#include "app/station/config/write_back.h"
#include "base/result.h"

namespace station {
namespace fs = std::filesystem;
namespace {

using Plan = std::expected<std::optional<PlannedEdit>, StationConfigError>;

// Names a pose in error texts: group "pick" and pose "center" give "movement pick.center".
std::string pose_label(std::string_view group, std::string_view pose) {
  return fmt::format("movement {}.{}", group, pose);
}

// A group with no name never matches, since an empty optional compares unequal to any string.
std::optional<std::size_t> first_group_index(const std::vector<RawMovement>& groups, std::string_view name) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].name == name) return i;
  }
  return std::nullopt;
}

// The index must come from document.config.movements of the same document, so that record i and
// array entry i are the same group.
toml::table& group_table(toml::table& root, std::size_t index) { return *root["movements"][index].as_table(); }

// Each count is widened to int64, the type TOML integers are read as, so the array compares equal
// to what the edited text reads back as.
toml::array counts_array(const JointCounts& counts) {
  toml::array array;
  for (std::uint16_t count : counts) array.push_back(static_cast<std::int64_t>(count));
  return array;
}

// Puts the counts in the int64 form that check_joint_counts is given elsewhere here, so new counts
// pass the same check as counts read from the file.
std::vector<std::int64_t> as_values(const JointCounts& counts) { return {counts.begin(), counts.end()}; }

// The planned edit of one key of one group: set to `counts`, or removed when
// there are none.
std::expected<PlannedEdit, StationConfigError> plan_movement_key(const std::string& text,
                                                                 const StationDocument& document,
                                                                 std::string_view label, std::string_view group,
                                                                 std::string_view key,
                                                                 const std::optional<JointCounts>& counts) {
  // The group is looked up in the records before any line is touched, so an unknown group is
  // reported as missing rather than as a layout problem.
  const auto index = first_group_index(document.config.movements, group);
  if (!index) {
    return std::unexpected(config_failure(
        config_error::MovementLinesNotFound{std::string(group), std::string(label), std::string(key)}));
  }
  // The group's table as parsed, before the edit; used below to tell a missing key from one the
  // line editor cannot see.
  const toml::table& current = *document.root["movements"][*index].as_table();
  // With counts the key line is replaced, or inserted after the body's last key line; without
  // counts the first line of the key is erased.
  auto edited = counts ? replace_movement_key_line(text, label, group, key, *counts)
                       : remove_movement_key_line(text, label, group, key);
  // The reader found the group and the key, so lines that cannot be found
  // are a layout the line editor does not write into, not a missing entry.
  if (!edited && edited.error().is<config_error::MovementLinesNotFound>()) {
    return std::unexpected(unplaced_edit(
        label, fmt::format("movement {} is not a [[movements]] table with its name on a line of its own (an inline "
                           "table, or a name over several lines)",
                           group)));
  }
  // Only the remove path yields PoseWithoutCounts. If the parsed table still has the key, its line
  // is spelled in a way line_matches_key misses, such as a quoted key. If the key is truly absent,
  // the error falls through to TRY below unchanged.
  if (!edited && edited.error().is<config_error::PoseWithoutCounts>() && current.contains(key)) {
    return std::unexpected(unplaced_edit(label, fmt::format("pose {}.{} is not written as a bare key", group, key)));
  }
  // Any other line-editor error is returned as it is.
  std::string new_text = TRY(std::move(edited));
  // This runs after the line edit, so the line editor's own errors are reported first.
  if (auto refusal = refuse_multiline_value(current, key, pose_label(group, key), label)) {
    return std::unexpected(std::move(*refusal));
  }
  // document is const, so expected is a copy of the parsed root; only the copy receives the
  // change.
  PlannedEdit edit{std::move(new_text), document.root};
  toml::table& expected = group_table(edit.expected, *index);
  if (counts) {
    expected.insert_or_assign(key, counts_array(*counts));
  } else {
    expected.erase(key);
  }
  return edit;
}

// Turns a single edit or error into the Plan shape, wrapping a success in the optional.
Plan planned(std::expected<PlannedEdit, StationConfigError> edit) {
  if (!edit) return std::unexpected(std::move(edit).error());
  return std::optional<PlannedEdit>(std::move(*edit));
}

// Each pose the copy carries, in the order written: the built-in poses, then
// the other well-named keys in byte order.
std::expected<std::vector<std::pair<std::string, JointCounts>>, StationConfigError> poses_to_copy(
    const RawMovement& source, std::string_view source_name) {
  std::vector<std::pair<std::string, JointCounts>> poses;
  for (const char* pose : kBuiltinPoseNames) {
    // Each built-in name has a field, so builtin never yields null here; the field's optional is
    // empty when the pose is unset.
    const auto& values = *source.builtin(pose);
    if (!values) continue;
    // One built-in pose that fails check_joint_counts fails the whole copy, with that pose's
    // label.
    poses.emplace_back(pose, TRY(check_joint_counts(*values, pose_label(source_name, pose))));
  }
  for (const auto& [key, value] : source.others) {
    const std::string name(key.str());
    // Keys failing valid_pose_name are left out of the copy rather than failing it.
    if (!valid_pose_name(name)) continue;
    const toml::array* array = value.as_array();
    const bool integers = array && std::ranges::all_of(*array, [](const toml::node& n) { return n.is_integer(); });
    // A well-named key that is not an all-integer array fails the copy. An empty array passes
    // all_of and is left to integer_counts and check_joint_counts.
    if (!integers) {
      return std::unexpected(config_failure(
          config_error::NotSixCounts{pose_label(source_name, name), "every item must be an integer count"}));
    }
    const auto values = TRY(integer_counts(*array, pose_label(source_name, name)));
    poses.emplace_back(name, TRY(check_joint_counts(values, pose_label(source_name, name))));
  }
  return poses;
}

// A group name is written between double quotes as it stands.
bool safe_group_name(std::string_view name) {
  // Control bytes, DEL, a quote or a backslash would need an escape inside the "..." that
  // movement_group_block writes, so names holding them are refused.
  return std::ranges::none_of(name, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '"' || c == '\\' || c < 0x20 || c == 0x7f;
  });
}

}  // namespace

// A built-in pose is answered from its field, set or not. Any other key counts only as an array
// whose every element is an integer: [1, 2.5] gives nothing.
std::optional<std::vector<std::int64_t>> pose_value(const RawMovement& group, std::string_view pose) {
  if (const auto* builtin = group.builtin(pose)) return *builtin;
  const toml::node* node = group.others.get(pose);
  const toml::array* array = node ? node->as_array() : nullptr;
  if (!array) return std::nullopt;
  std::vector<std::int64_t> values;
  for (const toml::node& element : *array) {
    const auto* integer = element.as_integer();
    if (!integer) return std::nullopt;
    values.push_back(integer->get());
  }
  return values;
}

// A pose whose values fail check_joint_counts is reported as having no counts; the check's error
// is dropped.
std::optional<JointCounts> movement_pose_counts(const std::vector<RawMovement>& groups, std::string_view group,
                                                std::string_view pose) {
  const auto index = first_group_index(groups, group);
  if (!index) return std::nullopt;
  const auto values = pose_value(groups[*index], pose);
  if (!values) return std::nullopt;
  auto counts = check_joint_counts(*values, pose_label(group, pose));
  return counts ? std::optional(*counts) : std::nullopt;
}

std::vector<std::string> movement_group_names(const std::vector<RawMovement>& groups) {
  std::vector<std::string> names;
  for (const RawMovement& group : groups) {
    if (group.name) names.push_back(*group.name);
  }
  return names;
}

// Tries source-2, source-3 and so on: "pick" with "pick-2" taken gives "pick-3". `existing` is
// finite, so the loop ends.
std::string free_group_name(std::string_view source, const std::vector<std::string>& existing) {
  for (std::size_t n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", source, n);
    if (std::ranges::find(existing, candidate) == existing.end()) return candidate;
  }
}

std::expected<void, StationConfigError> add_pose_key(const fs::path& path, std::string_view group,
                                                     std::string_view pose, const JointCounts& counts,
                                                     const base::FileOps* ops) {
  // The name is checked before the file is read.
  if (!valid_pose_name(pose)) return std::unexpected(config_failure(config_error::InvalidPoseName{std::string(pose)}));
  const std::string label = path_text(path);
  auto plan = [&](const std::string& text, const StationDocument& document) -> Plan {
    const auto& groups = document.config.movements;
    if (!first_group_index(groups, group)) {
      return std::unexpected(config_failure(config_error::MovementNotFound{std::string(group), label}));
    }
    // Only a pose with valid counts blocks the add. A key whose value gives no counts is replaced
    // by the line edit, as put_key_line rewrites the first line of the key.
    if (movement_pose_counts(groups, group, pose)) {
      return std::unexpected(config_failure(config_error::PoseExists{std::string(group), std::string(pose)}));
    }
    TRY(check_joint_counts(as_values(counts), pose_label(group, pose)));
    return planned(plan_movement_key(text, document, label, group, pose, counts));
  };
  TRY(edit_config_file(path, plan, ops));
  return {};
}

// The pose must have valid counts to be deleted, and must not be the group's only pose.
std::expected<void, StationConfigError> delete_pose_key(const fs::path& path, std::string_view group,
                                                        std::string_view pose, const base::FileOps* ops) {
  const std::string label = path_text(path);
  auto plan = [&](const std::string& text, const StationDocument& document) -> Plan {
    const auto& groups = document.config.movements;
    const auto index = first_group_index(groups, group);
    if (!index) return std::unexpected(config_failure(config_error::MovementNotFound{std::string(group), label}));
    if (!movement_pose_counts(groups, group, pose)) {
      return std::unexpected(config_failure(config_error::PoseWithoutCounts{std::string(group), std::string(pose)}));
    }
    const RawMovement& raw = groups[*index];
    // Counts the set built-ins plus every array-valued other key, whatever its name or contents,
    // so a malformed extra pose still keeps the last real one deletable.
    std::size_t poses = 0;
    for (const char* builtin : kBuiltinPoseNames) poses += raw.builtin(builtin)->has_value() ? 1 : 0;
    for (const auto& [key, value] : raw.others) poses += value.is_array() ? 1 : 0;
    // A group holding only "center" cannot lose it: that would leave a group with no poses.
    if (poses == 1) {
      return std::unexpected(config_failure(config_error::LastPose{std::string(pose), std::string(group)}));
    }
    return planned(plan_movement_key(text, document, label, group, pose, std::nullopt));
  };
  TRY(edit_config_file(path, plan, ops));
  return {};
}

std::expected<std::string, StationConfigError> append_movement_group(const fs::path& path, std::string_view source,
                                                                     std::optional<std::string_view> new_name,
                                                                     const base::FileOps* ops) {
  const std::string label = path_text(path);
  // The plan fills this in by reference, and it is returned once the edit has gone through.
  std::string chosen;
  auto plan = [&](const std::string& text, const StationDocument& document) -> Plan {
    const auto& groups = document.config.movements;
    const auto index = first_group_index(groups, source);
    if (!index) return std::unexpected(config_failure(config_error::MovementNotFound{std::string(source), label}));
    const auto poses = TRY(poses_to_copy(groups[*index], source));
    if (poses.empty()) return std::unexpected(config_failure(config_error::EmptySourceGroup{std::string(source)}));

    const std::vector<std::string> names = movement_group_names(groups);
    // A given name is trimmed first; an empty or blank one falls back to a generated name.
    chosen = std::string(new_name ? trim(*new_name) : std::string_view{});
    if (chosen.empty()) chosen = free_group_name(source, names);
    // The check covers generated names too, since they carry the source's name.
    if (!safe_group_name(chosen)) return std::unexpected(config_failure(config_error::UnsafeGroupName{chosen}));
    if (std::ranges::find(names, chosen) != names.end()) {
      return std::unexpected(config_failure(config_error::GroupExists{chosen}));
    }

    // The block goes at the end of the text. The expected root gains the same group, and gains a
    // movements array first when the document had none.
    PlannedEdit edit{append_movement_block(text, movement_group_block(chosen, poses)), document.root};
    toml::table group;
    group.insert("name", chosen);
    for (const auto& [pose, counts] : poses) group.insert(pose, counts_array(counts));
    if (!edit.expected.contains("movements")) edit.expected.insert("movements", toml::array{});
    edit.expected["movements"].as_array()->push_back(std::move(group));
    return std::optional(std::move(edit));
  };
  TRY(edit_config_file(path, plan, ops));
  return chosen;
}

// No group check of its own: plan_movement_key reports an unknown group. Returns the outcome's
// backup text, or an empty string when there is none.
std::expected<std::string, StationConfigError> write_movement_pose(const fs::path& path, std::string_view group,
                                                                   std::string_view pose, const JointCounts& counts,
                                                                   const base::FileOps* ops) {
  const std::string label = path_text(path);
  auto plan = [&](const std::string& text, const StationDocument& document) -> Plan {
    TRY(check_joint_counts(as_values(counts), pose_label(group, pose)));
    return planned(plan_movement_key(text, document, label, group, pose, counts));
  };
  const EditOutcome outcome = TRY(edit_config_file(path, plan, ops));
  return outcome.backup.value_or(std::string{});
}

// The caller's planner sees the document and the pose's current counts; returning no counts ends
// with no edit. The outcome is returned whole.
std::expected<EditOutcome, StationConfigError> edit_movement_pose(const fs::path& path, std::string_view group,
                                                                  std::string_view pose, const PoseCountsPlanner& plan,
                                                                  const base::FileOps* ops) {
  const std::string label = path_text(path);
  auto planner = [&](const std::string& text, const StationDocument& document) -> Plan {
    const auto& groups = document.config.movements;
    if (!first_group_index(groups, group)) {
      return std::unexpected(config_failure(config_error::MovementNotFound{std::string(group), label}));
    }
    const auto current = movement_pose_counts(groups, group, pose);
    if (!current) {
      return std::unexpected(config_failure(config_error::PoseWithoutCounts{std::string(group), std::string(pose)}));
    }
    const std::optional<JointCounts> counts = TRY(plan(document, *current));
    if (!counts) return std::optional<PlannedEdit>();
    TRY(check_joint_counts(as_values(*counts), pose_label(group, pose)));
    return planned(plan_movement_key(text, document, label, group, pose, counts));
  };
  return edit_config_file(path, planner, ops);
}

SpeedChange speed_change_record(fs::path path, std::optional<std::uint16_t> previous_move_speed, std::uint16_t speed,
                                std::uint16_t park_time_ms, bool clamped, std::optional<std::string> backup) {
  return SpeedChange{std::move(path), previous_move_speed, speed, park_time_ms, clamped, std::move(backup)};
}

std::expected<SpeedChange, StationConfigError> apply_speed_change(const fs::path& path, std::uint32_t requested_speed,
                                                                  const base::FileOps* ops) {
  if (requested_speed == 0) return std::unexpected(config_failure(config_error::MoveSpeedZero{}));
  // Requests above kMaxSpeed are clamped, and the clamp is recorded for the caller.
  const auto speed = static_cast<std::uint16_t>(std::min(requested_speed, kMaxSpeed));
  const bool clamped = requested_speed > kMaxSpeed;
  // Integer division; speed is at least 1 here, so no division by zero. Speed 300 gives 66, and
  // speed 1 gives 20000, which fits in 16 bits.
  const auto park_time = static_cast<std::uint16_t>(20000 / speed);
  const std::string label = path_text(path);
  const std::pair<const char*, std::int64_t> writes[] = {
      {"move_speed", speed}, {"park_speed", speed}, {"park_time_ms", park_time}};

  // Set only when the old move_speed fits in 16 bits; otherwise the record carries none.
  std::optional<std::uint16_t> previous;
  auto plan = [&](const std::string& text, const StationDocument& document) -> Plan {
    const RawRobot& robot = document.config.robot;
    if (robot.move_speed && *robot.move_speed >= 0 && *robot.move_speed <= 0xffff) {
      previous = static_cast<std::uint16_t>(*robot.move_speed);
    }
    // When all three keys already hold the new values, no edit is planned.
    if (robot.move_speed == speed && robot.park_speed == speed && robot.park_time_ms == park_time) {
      return std::optional<PlannedEdit>();
    }
    // The three writes are chained: each set_robot_key_line works on the text the previous write
    // produced.
    PlannedEdit edit{text, document.root};
    if (!edit.expected.contains("robot")) edit.expected.insert("robot", toml::table{});
    toml::table& expected = *edit.expected["robot"].as_table();
    for (const auto& [key, value] : writes) {
      // The check applies only when the parsed root has a [robot] table.
      if (const toml::table* current = document.root["robot"].as_table()) {
        if (auto refusal = refuse_multiline_value(*current, key, fmt::format("[robot].{}", key), label)) {
          return std::unexpected(std::move(*refusal));
        }
      }
      auto edited = set_robot_key_line(edit.text, label, key, value);
      // set_robot_key_line fails when no [robot] header line is found. If the parsed root still
      // has a robot table, it is written another way, as dotted keys or an inline table. With no
      // robot table at all, RobotTableNotFound passes through TRY.
      if (!edited && document.root["robot"].is_table()) {
        return std::unexpected(unplaced_edit(
            label, "[robot] is written as dotted keys or an inline table, not under a [robot] header line"));
      }
      edit.text = TRY(std::move(edited));
      expected.insert_or_assign(key, value);
    }
    return std::optional(std::move(edit));
  };
  const EditOutcome outcome = TRY(edit_config_file(path, plan, ops));
  // previous is read from the document the plan saw, not from the file after the write.
  return speed_change_record(path, previous, speed, park_time, clamped, outcome.backup);
}

}  // namespace station
