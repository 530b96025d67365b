/*
 * Turns the station's configuration errors, and the page's pose-cell input errors, into the
 * sentences shown to the user. Each text() passes its variant to std::visit with a
 * base::Overloaded set of lambdas, one per alternative, so a variant added to the header without a
 * lambda here stops the build. CellInputError is rendered on its own and also inside
 * StationConfigError, where InvalidCellInput embeds its text after a fixed prefix. The helper
 * printable escapes control characters and is applied only to the unsafe group name.
 */
#include "app/station/config/station_config_error.h"

#include "base/overloaded.h"

#include <fmt/format.h>

namespace station {
namespace {

// Control characters would make the sentence itself unreadable; show them
// escaped so the user sees what was refused.
std::string printable(std::string_view name) {
  std::string out;
  // Iterating as unsigned char keeps bytes of 0x80 and above as 128..255 rather than negative
  // values, so UTF-8 names pass through unchanged instead of being escaped.
  for (unsigned char c : name) {
    // This covers the C0 controls 0x00..0x1f and DEL; a newline (0x0a) becomes the four characters
    // \x0a.
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      // Every other byte is copied back as it stands, so a quote or a backslash stays visible in
      // the message unescaped.
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// std::visit needs every lambda to return the same type, which is why the lambdas with fixed text
// wrap their literal in std::string instead of returning a const char*.
std::string CellInputError::text() const {
  using namespace cell_input_error;
  return std::visit(
      base::Overloaded{
          [](const UnknownAxis& e) {
            return fmt::format("unknown joint axis {}; expected one of j1 / j2 / j3 / j4 / j5 / j6", e.axis);
          },
          [](const NotACount& e) {
            // The user's input is echoed first, so the hint reads as a reply to what was typed.
            return fmt::format(
                "{}: enter an integer count (e.g. 2150), or a signed value to trim the current count (e.g. +50)",
                e.input);
          },
          [](const Unparsable& e) { return fmt::format("\"{}\" is not {}: {}", e.input, e.expected, e.why); },
          [](const ZeroTrim&) { return std::string("+0 / -0 changes nothing; enter a non-zero trim amount"); },
          [](const OutOfRange& e) {
            // For example, label "j2", input "5000", minimum 0, maximum 4095 and unit "count"
            // give: j2: "5000" is out of range (0..4095, unit count).
            return fmt::format("{}: \"{}\" is out of range ({}..{}, unit {})", e.label, e.input, e.minimum,
                               e.maximum, e.unit);
          },
      },
      detail);
}

// This uses the same pattern as CellInputError::text: one lambda per variant, and fixed sentences
// wrapped in std::string so every branch returns std::string.
std::string StationConfigError::text() const {
  using namespace config_error;
  return std::visit(
      base::Overloaded{
          [](const ReadFailed& e) { return fmt::format("Failed to read config {}: {}", e.path, e.reason); },
          [](const WriteFailed& e) { return fmt::format("Failed to write config {}: {}", e.path, e.reason); },
          [](const InvalidToml& e) {
            // The parser's own message is appended as it stands after the path.
            return fmt::format("Config file {} is not valid TOML: {}", e.path, e.reader_error);
          },
          [](const MissingRobotKey& e) {
            // The key appears after "[robot]." so the message names the exact missing entry, for
            // example [robot].park_speed.
            return fmt::format(
                "Config is missing [robot].{}: the new arm requires this entry, and no value will be guessed for you",
                e.key);
          },
          [](const MissingParkCounts&) {
            // MissingParkCounts has no fields, so this sentence is fixed and always explains why
            // [robot].park is not accepted as a substitute.
            return std::string(
                "Config is missing the new arm's safe pose [robot].park_counts: it is **6 servo counts** (0..4095, "
                "ordered as axes 1..6). The legacy arm's [robot].park holds SO-101 counts, which this station **does "
                "not reuse** (the two keys are not the same thing). Please write in the measured safe pose (for "
                "example the 6 values from `move --joint 2043 2092 1195 1250 2000 1200`) - no value will be guessed "
                "here, and a guessed safe pose would drive the real robot");
          },
          [](const MovementWithoutName& e) { return fmt::format("[[movements]] group {} is missing name", e.index); },
          [](const PoseWithoutCounts& e) {
            // The group and pose are joined with a dot, as in movement.pose.
            return fmt::format(
                "Pose {}.{} has no joint counts yet. Teach this cell first (read the current position, or nudge one "
                "axis at a time), then write it into the config - no value will be guessed here",
                e.movement, e.pose);
          },
          [](const PoseExists& e) {
            return fmt::format(
                "movement {} already has pose {}; to change it, edit that cell directly, or choose another name to "
                "save a new one",
                e.movement, e.pose);
          },
          [](const LastPose& e) {
            // LastPose declares pose before movement, and the arguments follow that order so the
            // pose fills the first placeholder.
            return fmt::format(
                "This is the last pose \"{}\" in {}: deleting it leaves an empty group. An empty group can be "
                "written and read back, but a group with no poses **draws no row at all** on the page, so you would "
                "get a block that is invisible and cannot be deleted. To make room, add a cell to this group first, "
                "or replace the whole group",
                e.pose, e.movement);
          },
          [](const EmptySourceGroup& e) {
            // This is raised when a group with no poses is copied; it explains why the copy is
            // refused.
            return fmt::format(
                "movement {} has no pose bare key at all (empty group): copying it would produce a block that is "
                "**invisible and cannot be deleted** (the page renders by row, and with no row there is no cell to "
                "click). Teach at least one cell in this group first, or copy a different group",
                e.movement);
          },
          [](const GroupExists& e) {
            return fmt::format(
                "The config already has movement {}; a new group must use another name (the page suggests "
                "`<source group name>-2` automatically)",
                e.movement);
          },
          [](const InvalidPoseName& e) {
            // The rejected name is shown raw; only UnsafeGroupName passes its name through
            // printable.
            return fmt::format(
                "Pose name \"{}\" is invalid: use only ASCII lowercase letters, digits, `_`, and `-` (at most 32 "
                "characters, and not the 5 built-in names center/up/down/left/right). The name is written directly "
                "as a key in the config",
                e.name);
          },
          [](const NotSixCounts& e) { return fmt::format("{} is not 6 joint counts: {}", e.label, e.reason); },
          [](const MovementNotFound& e) {
            // The movement comes before the path, matching the field order of MovementNotFound.
            return fmt::format("movement {} not found in config file {}", e.movement, e.path);
          },
          [](const InvalidRobotValue& e) { return fmt::format("Invalid value for [robot].{}: {}", e.key, e.reason); },
          [](const MissingConfirmBand& e) {
            return fmt::format(
                "Config is missing [robot].{}: with `park_confirm_required = true` the confirmation band **must be "
                "given explicitly** (per-axis counts, ordered as axes 1..6), because it is what the hard gate "
                "\"refuse to release torque when not confirmed at park\" decides on. To use it as a report only, set "
                "`park_confirm_required` to false - then a missing band yields a provisional value that is marked in "
                "the reply",
                e.key);
          },
          [](const RobotKeyNotSixCounts& e) {
            // This mirrors NotSixCounts but names a [robot] key rather than a free label.
            return fmt::format("[robot].{} is not 6 joint counts: {}", e.key, e.reason);
          },
          [](const MoveSpeedZero&) {
            return std::string(
                "[robot].move_speed is 0: 0 means **maximum speed** (firmware semantics), and calibration moves must "
                "not use maximum speed. Please give a positive speed value (e.g. 300)");
          },
          [](const MoveSpeedOutOfRange& e) {
            // The value is the out-of-range speed as read, shown as a signed 64-bit number.
            return fmt::format(
                "[robot].move_speed = {} is out of range: the speed register value must be 1..=3400 (the firmware "
                "clamps to ±3400 itself)",
                e.value);
          },
          [](const ParkSpeedZero&) {
            return std::string(
                "[robot].park_speed is 0: 0 means **maximum speed** (firmware semantics), and returning to the safe "
                "pose must not use maximum speed. Please give a positive speed value (e.g. 300)");
          },
          [](const ParkSpeedOutOfRange& e) {
            // The wording is the same as for move_speed, but it names park_speed.
            return fmt::format(
                "[robot].park_speed = {} is out of range: the speed register value must be 1..=3400 (the firmware "
                "clamps to ±3400 itself)",
                e.value);
          },
          [](const InvalidConfirmChannel& e) {
            // The refused channel text is echoed between quotes.
            return fmt::format(
                "[robot].park_confirm_channel = \"{}\" is not a known channel: expected \"0x0B\" (AT32 cache) or "
                "\"0x38\" (direct servo-position read)",
                e.given);
          },
          [](const InvalidJointLimits& e) { return fmt::format("Invalid [robot].joint_limits: {}", e.reason); },
          [](const ParkOutsideJointLimits& e) {
            // The axis, the park value and that axis's low and high limits fill the four
            // placeholders in that order.
            return fmt::format(
                "[robot].park_counts axis {} = {} falls outside joint_limits [{}, {}]: if park itself were clamped, "
                "\"moving to park\" would become \"moving to a silently altered position\", and it is still the "
                "basis for releasing torque => refusing startup",
                e.axis, e.value, e.low, e.high);
          },
          [](const MissingCalibration&) {
            // The message lists the keys that the calibration run reads from the section.
            return std::string(
                "Config is missing the [calibration] section: a calibration run needs it (pattern / spacing_mm / "
                "min_pairs / min_pitch_px / expect_baseline_mm / baseline_tolerance_mm)");
          },
          [](const InvalidCellInput& e) { return fmt::format("Invalid coordinate cell input: {}", e.error.text()); },
          [](const RobotTableNotFound& e) {
            // The key names the [robot] entry that could not be written back.
            return fmt::format("[robot] section not found in config file {}; cannot write back {}", e.path, e.key);
          },
          [](const MovementLinesNotFound& e) {
            // The key is shown under coords, as in coords.center.
            return fmt::format(
                "[[movements]] name = \"{}\" not found in config file {}; cannot write back coords.{}; reload the "
                "config on the page first (the page re-reads the file every 2 seconds)",
                e.movement, e.path, e.key);
          },
          [](const UnsafeGroupName& e) {
            // The name goes through printable, so a newline in "a\nb" shows as a\x0ab and cannot
            // break the sentence.
            return fmt::format(
                "Movement group name \"{}\" cannot be written into the config: it contains a double quote, a "
                "backslash or a control character, which would change what the file says (the name is written "
                "between double quotes as it stands). Choose a name without them",
                printable(e.name));
          },
      },
      detail);
}

}  // namespace station
