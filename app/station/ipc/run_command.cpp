/*
 * Validates and dispatches one station command by name. run_station_command resolves the name,
 * requires the arguments to be an object or null, and runs check_command_args. Only after all of
 * that does it call the source, so a command the checks refuse never reaches the hardware side.
 * check_command_args first reports any required key that is absent (required_keys), then applies a
 * per-command check built from the argument readers, stopping at the first error. Every outcome,
 * including a source failure, comes back as one StationReply object.
 */
#include "app/station/ipc/run_command.h"

#include <algorithm>
#include <array>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "app/station/ipc/command_args.h"
#include "app/station/ipc/reply.h"

namespace station {
namespace {

using base::json::Value;

// Upper bounds for joint counts and servo speed, quoted in the messages below: a count of 4096 is
// reported as outside 0..=4095.
constexpr std::int64_t kMaxCount = 4095;
constexpr std::int64_t kMaxSpeed = 3400;

using Check = std::optional<CameraLinkError>;

template <class T>
Check failed(const std::expected<T, CameraLinkError>& read) {
  // Keeps only the error of a read and drops the value, so readers of different value types fit
  // one Check list.
  if (read) return std::nullopt;
  return read.error();
}

CameraLinkError invalid_because(std::string message, std::string detail) {
  return CameraLinkError::coded(std::move(message), kInvalidArgs, std::move(detail));
}

// Keys listed here are checked for presence before any kind check, so an absent "mode" gives
// missing_arg while "mode": 3 reaches check_view_mode and gives invalid_args. Commands not listed
// have no required keys.
std::span<const std::string_view> required_keys(StationCommand command) {
  static constexpr std::array<std::string_view, 1> kMode{"mode"};
  static constexpr std::array<std::string_view, 4> kAxis{"movement", "pose", "joint", "text"};
  static constexpr std::array<std::string_view, 2> kCell{"movement", "pose"};
  static constexpr std::array<std::string_view, 1> kSource{"source"};
  static constexpr std::array<std::string_view, 1> kCounts{"counts"};
  static constexpr std::array<std::string_view, 1> kSpeed{"speed"};
  switch (command.index) {
    case command::set_view_mode.index: return kMode;
    case command::set_axis.index: return kAxis;
    case command::nudge_to.index:
    case command::add_pose.index:
    case command::delete_pose.index: return kCell;
    case command::clone_movement.index: return kSource;
    case command::move_joint.index: return kCounts;
    case command::set_move_speed.index: return kSpeed;
    default: return {};
  }
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // Strips the same six blank characters from both ends: "  a b \n" becomes "a b", and all-blank
  // text becomes empty.
  return std::string(text.substr(first, text.find_last_not_of(kBlank) - first + 1));
}

// Checks run lazily in list order and the first error wins, so with movement a number and text an
// object, set_axis reports movement.
Check first_failure(std::initializer_list<std::function<Check()>> checks) {
  for (const auto& check : checks) {
    if (auto error = check()) return error;
  }
  return std::nullopt;
}

Check check_run_start(const Value& args) {
  return first_failure({
      [&] { return failed(arg_string_array(args, "skip_poses")); },
      [&] { return failed(arg_bool(args, "auto")); },
      [&] { return failed(arg_bool(args, "teach")); },
      [&] { return failed(arg_bool(args, "auto_upload")); },
  });
}

Check check_deploy(const Value& args) {
  if (auto error = failed(arg_opt_string(args, "board_host"))) return error;
  const auto restore = arg_opt_string(args, "restore_backup");
  if (!restore) return restore.error();
  const auto dry_run = arg_bool(args, "dry_run");
  if (!dry_run) return dry_run.error();
  // A restore_backup that is absent, null or only blanks does not clash with dry_run: dry_run true
  // with restore_backup "  " passes.
  if (dry_run->value_or(false) && restore->has_value() && !trimmed(**restore).empty()) {
    return invalid_because(
        "arguments dry_run and restore_backup cannot be given together: 'plan only' and 'really copy the backup "
        "back' are two different things",
        "dry_run is read-only (it sends no remote command at all); restore_backup really modifies the board");
  }
  return std::nullopt;
}

Check check_view_mode(const Value& args) {
  const auto mode = arg_string(args, "mode");
  if (!mode) return mode.error();
  if (*mode == "depth" || *mode == "stereo") return std::nullopt;
  return invalid_because(fmt::format("unknown view mode \"{}\"; expected stereo or depth", *mode),
                 "stationPictures in station-client only has stereo/depth");
}

Check check_nudge(const Value& args) {
  if (auto error = first_failure({
          [&] { return failed(arg_string(args, "movement")); },
          [&] { return failed(arg_string(args, "pose")); },
      })) {
    return error;
  }
  const auto walk = arg_bool(args, "walk");
  if (!walk) return walk.error();
  // Walking relaxes the target. joint and text are required when walk is false or absent; when
  // walk is true they are checked only if present.
  const bool walking = walk->value_or(false);
  if (!walking || args.contains("joint")) {
    if (auto error = failed(arg_string(args, "joint"))) return error;
  }
  if (!walking || args.contains("text")) return failed(arg_text(args));
  return std::nullopt;
}

Check check_add_pose(const Value& args) {
  const auto from = arg_opt_string(args, "from");
  if (!from) return from.error();
  const auto copy_from = arg_opt_string(args, "copy_from");
  if (!copy_from) return copy_from.error();
  const auto filled = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  // Either spelling counts when non-empty, and an empty string in both is refused like absence;
  // this error carries the missing_arg code, not invalid_args.
  if (filled(*from) || filled(*copy_from)) return std::nullopt;
  return CameraLinkError::coded(
      "missing argument from: the 6 counts of a new pose can only be copied from **another existing cell** (also "
      "spelled copy_from)",
      "missing_arg",
      "no invented numbers: this station will not guess a count for you, because a guessed value drives real "
      "hardware");
}

std::expected<std::int64_t, CameraLinkError> speed_integer(const Value& value) {
  // Shared by move_joint and set_move_speed: integers only, so "100" is invalid_args with "got
  // string" in the detail.
  if (auto speed = json_integer(value)) return *speed;
  return std::unexpected(invalid_because("argument speed must be an integer (servo speed register value)",
                                 fmt::format("got {}", json_type_name(value))));
}

Check check_move_joint(const Value& args) {
  // "counts" is a required key for this command, so it is present by the time this check runs; its
  // kind is checked here.
  const Value& counts = args["counts"];
  if (!counts.is_array()) {
    return invalid_because("argument counts must be an array of 6 joint counts (0..=4095, order = axes 1..6)",
                   fmt::format("got {}", json_type_name(counts)));
  }
  if (counts.size() != 6) {
    return invalid_because(fmt::format("argument counts must be {} joint counts (axes 1..6); got {}", 6, counts.size()),
                   "motion at this station is joint space only: one command must fill in all 6 axes");
  }
  // Entries are checked in order and the first bad one is reported with its 0-based index and
  // 1-based axis: [0, 0, 5000, 0, 0, 0] fails as counts[2], axis 3.
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const auto count = json_integer(counts[i]);
    if (!count) {
      return invalid_because(fmt::format("counts[{}] must be an integer (axis {})", i, i + 1),
                     fmt::format("got {}", json_type_name(counts[i])));
    }
    if (*count < 0 || *count > kMaxCount) {
      return invalid_because(fmt::format("counts[{}] = {} is outside 0..={} (axis {})", i, *count, kMaxCount, i + 1),
                     "servo counts are 12-bit; the full range is 4095");
    }
  }
  const auto mode = arg_opt_string(args, "mode");
  if (!mode) return mode.error();
  // An absent or null mode is accepted; any string other than the two names is refused.
  if (*mode && **mode != "exact" && **mode != "sync") {
    return invalid_because(
        fmt::format("unknown joint move mode \"{}\"; expected exact (per-servo 0x33) or sync (six-axis sync 0x45)",
                    **mode),
        "exact does not quantize the claw; under sync the claw can only land on {1195} \u222a {1197+4k}, so do not "
        "expect precision");
  }
  // Speed is optional for a joint move but, when present, uses the same 1..kMaxSpeed range as
  // set_move_speed, so 0 is refused.
  if (!args.contains("speed")) return std::nullopt;
  const auto speed = speed_integer(args["speed"]);
  if (!speed) return speed.error();
  if (*speed < 1 || *speed > kMaxSpeed) {
    return invalid_because(fmt::format("speed = {} is invalid: 0 means **top speed** (firmware semantics) and is not allowed "
                               "for calibration moves; upper bound {}",
                               *speed, kMaxSpeed),
                   "in the firmware 0 means 'use top speed', so it is refused explicitly here instead of being treated "
                   "as a default");
  }
  return std::nullopt;
}

Check check_move_speed(const Value& args) {
  // "speed" is a required key for this command, so args holds it here.
  const auto speed = speed_integer(args["speed"]);
  if (!speed) return speed.error();
  if (*speed < 1 || *speed > kMaxSpeed) {
    return invalid_because(fmt::format("speed = {} is invalid: 0 means **top speed** (firmware semantics); the valid range is "
                               "1..={}",
                               *speed, kMaxSpeed),
                   "the exact path converts speed into time_ms = 20000/speed; the sync path writes the speed register "
                   "directly");
  }
  return std::nullopt;
}

}  // namespace

std::optional<CameraLinkError> check_command_args(StationCommand command, const Value& args) {
  for (const std::string_view key : required_keys(command)) {
    if (auto missing = missing_arg_error(args, key)) return missing;
  }
  // Commands without a case have nothing beyond their required keys to check, and they pass.
  switch (command.index) {
    case command::start.index:
    case command::continue_run.index: return check_run_start(args);
    case command::deploy.index: return check_deploy(args);
    case command::use_device.index:
      return first_failure({
          [&] { return failed(arg_opt_string(args, "device")); },
          [&] { return failed(arg_bool(args, "right")); },
      });
    case command::set_preview_visible.index: return failed(arg_bool(args, "visible"));
    case command::set_view_mode.index: return check_view_mode(args);
    case command::set_axis.index:
      return first_failure({
          [&] { return failed(arg_string(args, "movement")); },
          [&] { return failed(arg_string(args, "pose")); },
          [&] { return failed(arg_string(args, "joint")); },
          [&] { return failed(arg_text(args)); },
      });
    case command::nudge_to.index: return check_nudge(args);
    case command::delete_pose.index:
      return first_failure({
          [&] { return failed(arg_string(args, "movement")); },
          [&] { return failed(arg_string(args, "pose")); },
      });
    case command::add_pose.index: return check_add_pose(args);
    case command::clone_movement.index:
      return first_failure({
          [&] { return failed(arg_string(args, "source")); },
          [&] { return failed(arg_opt_string(args, "name")); },
      });
    case command::move_joint.index: return check_move_joint(args);
    case command::set_move_speed.index: return check_move_speed(args);
    default: return std::nullopt;
  }
}

Value run_station_command(StationSource& source, std::string_view name, const Value& args) {
  // An unknown name lists the known commands in the detail.
  const auto command = StationCommand::find(name);
  if (!command) {
    return error_reply_json(CameraLinkError::coded(fmt::format("unknown command \"{}\"", name), "unknown_command",
                                                   fmt::format("known commands: {}", known_command_list())));
  }
  // Null args stand for no arguments and become an empty object, so required_keys still reports
  // each missing key; any other non-object, e.g. an array, is refused before the checks.
  if (!args.is_null() && !args.is_object()) {
    return error_reply_json(invalid_because("args must be a JSON object (omit it when there are no arguments, or pass {})",
                                    fmt::format("got {}", json_type_name(args))));
  }
  const Value object = args.is_null() ? Value::object() : args;
  if (auto error = check_command_args(*command, object)) return error_reply_json(*error);
  // Reached only when every check passed; a source error keeps its own code and detail in the
  // reply.
  auto result = source.command(*command, object);
  if (!result) return error_reply_json(result.error());
  return station_reply_ok(std::move(*result));
}

}  // namespace station
