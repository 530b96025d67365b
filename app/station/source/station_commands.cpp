// Station::command: the dispatch of the 20 station commands and the bodies
// that act on the arm directly or only log.

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "app/station/arm/report_text.h"
#include "app/station/config/pose_edits.h"
#include "app/station/config/write_back.h"
#include "app/station/ipc/command_args.h"
#include "app/station/poses/pose_lookup.h"
#include "app/station/poses/walk_json.h"
#include "app/station/source/pose_args.h"
#include "app/station/source/station.h"
#include "app/station/source/view_commands.h"
#include "app/station/state/gates.h"

namespace station {
namespace {

using base::json::Value;

// Every argument-validation error built by invalid carries this code.
constexpr std::string_view kInvalidArgs = "invalid_args";

CameraLinkError invalid(std::string message) { return CameraLinkError::coded(std::move(message), kInvalidArgs); }

// Holds the parsed move_joint arguments. Counts are already clamped to 0..kMaxJointCount, and mode
// stays configured unless the caller names sync or exact. speed is empty when it was absent or
// null, in which case move_joint uses the configured move speed.
struct JointMoveArgs {
  JointCounts counts{};
  Station::JointWalkMode mode = Station::JointWalkMode::configured;
  std::optional<std::uint16_t> speed;
};

// The forms a joint move can use, read again after the interface's checks.
std::expected<JointMoveArgs, CameraLinkError> read_joint_move(const Value& args) {
  JointMoveArgs out;
  // A missing counts key becomes an empty object. It then fails the array test below and gets the
  // same message as a value that is not an array.
  const Value& counts = args.contains("counts") ? args.at("counts") : Value::object();
  if (!counts.is_array()) return std::unexpected(invalid("the counts parameter must be an array of 6 joint counts"));
  if (counts.size() != 6) {
    return std::unexpected(
        invalid(fmt::format("the counts parameter must be 6 joint counts (axes 1..6), got {}", counts.size())));
  }
  // i drives both the messages and the index into out.counts. The size check above guarantees at
  // most 6 items, so i stays in range.
  std::size_t i = 0;
  for (const Value& item : counts) {
    const auto value = json_integer(item);
    if (!value) return std::unexpected(invalid(fmt::format("counts[{}] must be an integer (axis {})", i, i + 1)));
    // Counts pass two stages. A value outside the i16 range is refused, e.g. 40000. A value inside
    // i16 is clamped without an error, e.g. -5 becomes 0 and 5000 becomes kMaxJointCount.
    if (*value < std::numeric_limits<std::int16_t>::min() || *value > std::numeric_limits<std::int16_t>::max()) {
      return std::unexpected(invalid(fmt::format("counts[{}] = {} is out of i16 range", i, *value)));
    }
    // The interface has held every count to 0..=4095.
    out.counts[i] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(*value, 0, kMaxJointCount));
    ++i;
  }
  // A mode that is absent or not a string leaves configured in place. A string mode must be
  // exactly sync or exact, compared case-sensitively.
  if (const auto mode = args.find("mode"); mode != args.end() && mode->is_string()) {
    const auto& text = mode->get_ref<const std::string&>();
    if (text != "sync" && text != "exact") {
      return std::unexpected(invalid(fmt::format("Unknown joint walk mode '{}'; expected exact or sync", text)));
    }
    out.mode = text == "sync" ? Station::JointWalkMode::sync : Station::JointWalkMode::exact;
  }
  // An absent or null speed leaves the field empty. Non-integer and negative values share one
  // message, and zero gets its own. A positive value goes through parse_speed_arg, and its error
  // is passed on unchanged.
  if (const auto speed = args.find("speed"); speed != args.end() && !speed->is_null()) {
    const auto value = json_integer(*speed);
    if (!value || *value < 0) return std::unexpected(invalid("the speed parameter must be an integer"));
    if (*value == 0) {
      return std::unexpected(invalid("speed = 0 means **top speed** (firmware semantics), which calibration walks do "
                                     "not allow; give a positive speed value"));
    }
    auto speed16 = parse_speed_arg(*value);
    if (!speed16) return std::unexpected(std::move(speed16.error()));
    out.speed = *speed16;
  }
  return out;
}

}  // namespace

// Dispatches on the index alone. start and continue share start_command, which gets the command so
// it can tell them apart. The three device commands all end in device_refusal and never touch the
// arm.
std::expected<Value, CameraLinkError> Station::command(StationCommand command, const Value& args) {
  switch (command.index) {
    case command::start.index:
    case command::continue_run.index: return start_command(command, args);
    case command::deploy.index: return deploy_command(args);
    case command::stop.index: return stop_command();
    case command::retry_device.index:
    case command::restore_product_mode.index:
    case command::use_device.index: return std::unexpected(device_refusal());
    case command::set_preview_visible.index:
    case command::set_view_mode.index: return view_command(command, args);
    case command::release_torque.index:
    case command::lock_torque.index: return torque_command(command);
    case command::safe.index: return safe_command();
    case command::move_joint.index: return move_joint_command(args);
    case command::read_pose.index: return read_pose_command();
    case command::set_move_speed.index: return set_move_speed_command(args);
    case command::clone_movement.index: return clone_movement_command(args);
    case command::delete_pose.index: return delete_pose_command(args);
    case command::add_pose.index: return add_pose_command(args);
    case command::set_axis.index: return set_axis_command(args);
    case command::nudge_to.index: return nudge_to_command(args);
  }
  // Every StationCommand is one of the constants above.
  std::fprintf(stderr, "[station] no body for station command index %u\n", static_cast<unsigned>(command.index));
  std::abort();
}

// Serves retry_device, restore_product_mode and use_device. It writes the refusal text to the
// station log and returns that same text with the code device_unavailable.
CameraLinkError Station::device_refusal() {
  const std::string text =
      "Device and board are not part of the station state machine: this source only covers the arm and the pose "
      "table, and has no implementation for device probing, selection or restoring product mode(real hardware "
      "unverified, and it will not guess a conclusion on behalf of the device layer)";
  log(text);
  return CameraLinkError::coded(text, "device_unavailable");
}

// apply_view_args updates view_ and produces the reply. A failure can only mean the command was
// not a view command, so it is reported as internal. The log line afterwards only describes the
// new state and whether camera_ is set.
std::expected<Value, CameraLinkError> Station::view_command(StationCommand command, const Value& args) {
  auto result = apply_view_args(view_, command, args);
  if (!result) return std::unexpected(CameraLinkError::internal("not a view command"));
  if (command == command::set_preview_visible) {
    const auto visible = args.find("visible");
    // For the log text, visible counts as on unless the key is present and is the boolean false. A
    // missing or non-boolean visible therefore logs "on".
    const std::string_view state = visible == args.end() || !visible->is_boolean() || visible->get<bool>() ? "on" : "off";
    log(camera_ ? fmt::format("Preview switch recorded as '{}'; there is a camera link, so panes follows the camera's "
                              "real availability",
                              state)
                : fmt::format("Preview switch recorded as '{}'; this station source has no camera link, so panes "
                              "stays all false",
                              state));
  } else {
    // The mode is read back from view_ after apply_view_args has changed it, rather than taken
    // from args.
    const std::string_view mode = view_mode_is_depth(view_) ? "depth" : "stereo";
    log(camera_ ? fmt::format("Picture switched to '{}'; frames come from pelvaron's camera session", mode)
                : fmt::format("Picture switched to '{}'; this station source has no camera link, so no selected view "
                              "will produce a frame",
                              mode));
  }
  return std::move(*result);
}

// mutex_ is held for the whole call. Success replies with a default Value, and an ArmError becomes
// a CameraLinkError through arm_error_reply.
std::expected<Value, CameraLinkError> Station::torque_command(StationCommand command) {
  std::lock_guard lock(mutex_);
  auto done = command == command::release_torque ? release_torque() : lock_torque();
  if (!done) return std::unexpected(arm_error_reply(done.error()));
  return Value();
}

// Under mutex_, the steps run in this order: manual window limit, then the activity gate, then a
// walk to park_counts using the park mode, speed and time from the config. Each failure returns
// before the next step, so no walk starts when either check fails.
std::expected<Value, CameraLinkError> Station::safe_command() {
  std::lock_guard lock(mutex_);
  if (auto expired = check_manual_window_limit(); !expired) return std::unexpected(arm_error_reply(expired.error()));
  if (auto gate = check_station_activity(*shared_, "return to the safe pose", {}); !gate) {
    return std::unexpected(arm_error_reply(gate.error()));
  }
  const StationConfig& config = inner_.config;
  auto report = run_joint_walk("safe pose", config.park_counts, config.park_mode, config.park_speed,
                               config.park_time_ms);
  if (!report) return std::unexpected(arm_error_reply(report.error()));
  for (std::string& line : walk_report_lines(*report)) log(std::move(line));
  return walk_report_json(*report);
}

// Arguments are parsed before mutex_ is taken, so malformed input is refused without waiting for
// the lock. Without a speed, use_given_speed is false and the 0 from value_or is ignored by
// move_joint.
std::expected<Value, CameraLinkError> Station::move_joint_command(const Value& args) {
  auto move = read_joint_move(args);
  if (!move) return std::unexpected(std::move(move.error()));
  std::lock_guard lock(mutex_);
  auto report = move_joint("move_joint", move->counts, move->mode, move->speed.has_value(), move->speed.value_or(0));
  if (!report) return std::unexpected(arm_error_reply(report.error()));
  for (std::string& line : walk_report_lines(*report)) log(std::move(line));
  return walk_report_json(*report);
}

// Replies with the arm's cached joint counts, in both numeric and text form, with confirms_motion
// false. The note and the log line both warn that the value may predate the last joint move.
std::expected<Value, CameraLinkError> Station::read_pose_command() {
  std::lock_guard lock(mutex_);
  auto counts = read_arm_pose();
  if (!counts) return std::unexpected(arm_error_reply(counts.error()));
  const AxisCounts joints = axis_counts(*counts);
  const std::string readout = format_joint_readout(joints);
  log(fmt::format("'Read': joint counts {} (AT32 cache, possibly not the motion that just finished)", readout));
  Value out = Value::object();
  out["space"] = "servo_counts";
  out["source"] = "at32_cache";
  out["confirms_motion"] = false;
  out["joints"] = json_counts_array(joints);
  out["cells"] = json_count_texts(counts_to_texts(joints));
  out["readout"] = readout;
  out["note"] =
      "This is the last state in the AT32 cache (the 6 servo positions starting at offset 12 of 0x0B),which may "
      "already be **stale**. Joint motion (0x45/0x33) is written by the ESP32 straight to the servo bus and the AT32 "
      "never refreshes it, so right after ajoint move this may still be the previous state. The value is for "
      "**diagnosis** only and does not constitute any motion **verification**.";
  return out;
}

// Expects mutex_ to be held; move_joint_command calls it under that lock. The checks run in order:
// manual window, zero speed, activity gate. Only then are the walk mode and speed resolved and the
// walk run.
std::expected<WalkReport, ArmError> Station::move_joint(std::string label, const JointCounts& target,
                                                        JointWalkMode mode, bool use_given_speed, std::uint16_t speed) {
  if (auto expired = check_manual_window_limit(); !expired) return std::unexpected(std::move(expired.error()));
  // Zero is the firmware's top speed: refused before anything is sent.
  if (use_given_speed && speed == 0) return std::unexpected(ArmError{arm_error::InvalidSpeed{}});
  if (auto gate = check_station_activity(*shared_, "move a joint", {}); !gate) return std::unexpected(gate.error());
  const StationConfig& config = inner_.config;
  // configured takes park_mode from the config, while sync or exact override it. The speed falls
  // back to move_speed, not park_speed, and the time always comes from park_time_ms.
  const MoveMode resolved = mode == JointWalkMode::configured ? config.park_mode
                            : mode == JointWalkMode::sync     ? MoveMode::sync
                                                              : MoveMode::exact;
  return run_joint_walk(std::move(label), target, resolved, use_given_speed ? speed : config.move_speed,
                        config.park_time_ms);
}

// The calibration owner flag is read under shared_->mutex and the lock is released before the
// reload. The reload's log line goes to the shared log or the station log, as the reload asks. On
// failure the old config stays and false is returned. On success the port wait limit and the
// shared walk_params are derived again from the new config.
bool Station::reload_config() {
  bool calibration_owns_arm = false;
  {
    std::lock_guard lock(shared_->mutex);
    calibration_owns_arm = shared_->fields.calibration_owner;
  }
  ConfigReload reload = reload_config_after_write_back(inner_.config, calibration_owns_arm);
  if (reload.log == ConfigReload::Log::shared) shared_->push_log(reload.line);
  if (reload.log == ConfigReload::Log::station) log(reload.line);
  if (!reload.config) return false;
  inner_.config = std::move(*reload.config);
  port_wait_limit_ = port_wait_limit(inner_.config);
  // walk_params is written under shared_->mutex, the same lock the owner flag was read under.
  std::lock_guard lock(shared_->mutex);
  shared_->fields.walk_params = edit_walk_params(inner_.config);
  return true;
}

// The speed is validated before mutex_ is taken. Under the lock, the speed is written to the
// config file, and then the config is reloaded and the pose table rebuilt.
std::expected<Value, CameraLinkError> Station::set_move_speed_command(const Value& args) {
  const auto requested = args.contains("speed") ? json_integer(args.at("speed")) : std::nullopt;
  if (!requested || *requested < 0) return std::unexpected(invalid("the speed parameter must be an integer"));
  auto speed = parse_speed_arg(*requested);
  if (!speed) return std::unexpected(std::move(speed.error()));
  std::lock_guard lock(mutex_);
  auto path = writable_config_path(inner_.config);
  if (!path) return std::unexpected(CameraLinkError::coded(path.error().text(), kStationConfigCode));
  // The editor holds the write-back lock from its read to its rename.
  auto change = apply_speed_change(*path, *speed);
  if (!change) return std::unexpected(CameraLinkError::coded(change.error().text(), kStationConfigCode));
  // This is the speed the firmware derives from park_time_ms, as the log line states. For example,
  // park_time_ms 400 gives 20000 / 400 = 50. The max with 1 keeps a zero time from dividing by
  // zero.
  const std::uint16_t exact_speed = static_cast<std::uint16_t>(20000 / std::max<std::uint16_t>(change->park_time_ms, 1));
  // A backup exists only when the file was rewritten, so its absence means the stored speed
  // already equalled the requested one.
  const bool changed = change->backup.has_value();
  if (!changed) {
    shared_->push_log(fmt::format(
        "walk speed is already {} (both paths use this number): no file written and the arm was not moved",
        change->speed));
  } else {
    shared_->push_log(fmt::format(
        "walk speed set to {}: move_speed / park_speed = {} (sync writes the speed register directly), park_time_ms = "
        "{} (the firmware derives speed = 20000/time_ms, about {}){}; backup {}",
        change->speed, change->speed, change->park_time_ms, exact_speed,
        change->clamped ? fmt::format("; requested {} exceeds the firmware upper bound, clamped to {}", *requested,
                                      change->speed)
                        : std::string(),
        *change->backup));
  }
  // The rebuild runs even when nothing changed. The note below reads a false result as a
  // calibration run holding the arm, with the new speed taking effect after that run.
  const bool reloaded = rebuild_pose_table_locked();
  Value out = Value::object();
  // before is null when the config had no previous move_speed.
  out["before"] = change->previous_move_speed ? Value(*change->previous_move_speed) : Value(nullptr);
  out["speed"] = change->speed;
  out["move_speed"] = change->speed;
  out["park_speed"] = change->speed;
  out["park_time_ms"] = change->park_time_ms;
  out["exact_speed"] = exact_speed;
  out["changed"] = changed;
  out["clamped"] = change->clamped;
  out["reloaded"] = reloaded;
  out["note"] = reloaded ? "config written back and reloaded: the next walk (including calibration capture) uses this "
                           "speed"
                         : "not switching plans while a calibration run holds the arm: config written back, takes "
                           "effect after this run";
  return out;
}

// mutex_ is held only for the check. Returns nullopt when the activity is Nobody, and otherwise a
// busy error naming the operation.
std::optional<CameraLinkError> Station::refuse_while_owned(std::string_view operation) {
  std::lock_guard lock(mutex_);
  if (activity() == StationActivity::Nobody) return std::nullopt;
  return arm_busy_error(*shared_, operation);
}

// A missing source becomes an empty string. name stays empty unless it is given as a string, and
// the new group's name comes back from append_movement_group in added.
std::expected<Value, CameraLinkError> Station::clone_movement_command(const Value& args) {
  const std::string source = args.value("source", std::string());
  std::optional<std::string> name;
  if (args.contains("name") && args.at("name").is_string()) name = args.at("name").get<std::string>();
  if (auto busy = refuse_while_owned("add a pose group")) return std::unexpected(std::move(*busy));
  auto path = require_file_config();
  if (!path) return std::unexpected(std::move(path.error()));
  auto added = append_movement_group(*path, source, name ? std::optional<std::string_view>(*name) : std::nullopt);
  if (!added) return std::unexpected(CameraLinkError::coded(added.error().text(), kStationConfigCode));
  // rebuild_pose_table takes mutex_ itself, which refuse_while_owned has already released. The
  // copied group's pose names are then read from the config under a fresh lock.
  const bool reloaded = rebuild_pose_table();
  std::vector<std::string> poses;
  {
    std::lock_guard lock(mutex_);
    poses = movement_pose_names(find_movement(inner_.config.movements, *added));
  }
  log(fmt::format("'Add group': copied {} from {} ({} poses)", *added, source, poses.size()));
  return Value{{"movement", *added}, {"source", source}, {"poses", json_text_array(poses)}, {"reloaded", reloaded}};
}

// A missing movement or pose defaults to an empty string and is passed on to delete_pose_key. That
// function's errors come back with the station config code.
std::expected<Value, CameraLinkError> Station::delete_pose_command(const Value& args) {
  const std::string movement = args.value("movement", std::string());
  const std::string pose = args.value("pose", std::string());
  if (auto busy = refuse_while_owned("delete pose")) return std::unexpected(std::move(*busy));
  auto path = require_file_config();
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto deleted = delete_pose_key(*path, movement, pose); !deleted) {
    return std::unexpected(CameraLinkError::coded(deleted.error().text(), kStationConfigCode));
  }
  const bool reloaded = rebuild_pose_table();
  // This log line is written whether or not the reload succeeded; reloaded in the reply tells
  // which.
  log(fmt::format("'Delete pose': {}.{} removed from the config", movement, pose));
  return Value{{"label", fmt::format("{}.{}", movement, pose)},
               {"movement", movement},
               {"pose", pose},
               {"reloaded", reloaded}};
}

}  // namespace station
