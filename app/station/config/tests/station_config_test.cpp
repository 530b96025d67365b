/*
 * Tests how station configuration text becomes a validated StationConfig or a refusal. Each
 * refused case starts from the default ConfigText, applies one edit, and checks the exact error
 * sentence and the shared error code. The valid-config tests check the values that come out of the
 * default text and the boundary values that must pass. Further tests cover reading from disk, the
 * number formatting used inside messages, and the texts of error variants that are built directly
 * rather than produced by validation.
 */
#include "app/station/config/station_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/station/config/config_reader.h"
#include "app/station/config/tests/config_text.h"

namespace station {
namespace {

using testing::ConfigText;

// Runs the same two stages as a file read, but on in-memory text. A parse failure returns early
// with the parser's error, so TOML syntax errors never reach validation.
std::expected<StationConfig, StationConfigError> validate_text(const std::string& text) {
  auto raw = parse_station_config_text(text, "station.toml");
  if (!raw) return std::unexpected(raw.error());
  // The fixed path passed here becomes the config's path, which DefaultsApplyWhereTheFileIsSilent
  // checks against "station.toml".
  return validate_station_config(*raw, std::filesystem::path("station.toml"));
}

// One refusal scenario: a label, an edit to the default config text, and the exact sentence the
// refusal must carry.
struct RefusedCase {
  const char* name;
  // Mutates a default ConfigText in place. Each case changes one thing, so the expected sentence
  // can be tied to that change.
  std::function<void(ConfigText&)> change;
  std::string text;
};

// An ordinary full-range pair, used for every axis that is neither replaced nor axis 6.
const std::string kPair = "[0, 4095]";
// Builds a joint_limits array with one axis replaced. For example, limits_with(2, "[4000, 100]")
// gives "[[0, 4095], [4000, 100], [0, 4095], [0, 4095], [0, 4095], [1200, 1200]]". Passing axis 0
// replaces nothing, and count 5 stops before axis 6, giving five plain pairs.
std::string limits_with(int axis, const std::string& pair, int count = 6) {
  std::string out = "[";
  for (int i = 1; i <= count; ++i) {
    // Axis 6 is pinned to [1200, 1200] so that the default park count of 1200 on that axis stays
    // inside the limits. Only the replaced axis can then cause a refusal.
    out += (i == axis ? pair : (i == 6 ? std::string("[1200, 1200]") : kPair));
    if (i < count) out += ", ";
  }
  return out + "]";
}

// gtest uses this to print a parameter in failure output. Printing only the label keeps messages
// short instead of dumping the std::function.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// The fixture is empty; it exists only to bind RefusedCase as the parameter type for TEST_P.
class RefusedConfig : public ::testing::TestWithParam<RefusedCase> {};

// Only one edit separates each case from the default text, which ValidConfig shows to be accepted.
TEST_P(RefusedConfig, FailsWithTheExactSentenceAndCode) {
  ConfigText config;
  GetParam().change(config);
  auto result = validate_text(config.str());
  // ASSERT rather than EXPECT stops the test before error() is read from a result that holds a
  // value. Streaming the text shows which edited config was wrongly accepted.
  ASSERT_FALSE(result.has_value()) << config.str();
  EXPECT_EQ(result.error().text(), GetParam().text);
  // Every refusal, whatever its sentence, carries the same machine code.
  EXPECT_EQ(result.error().code(), "station_config");
}

// Shared by only_park_counts. Replacing the whole [robot] table with just park_counts leaves
// several required keys absent, and the missing joint_limits is what gets reported, ahead of the
// missing move_speed that has its own case.
const std::string kMissingLimits =
    "Invalid [robot].joint_limits: Missing [robot].joint_limits (expected 6 pairs [low, high], e.g. [[0,4095], ... "
    "x5, [1200,1200]])";

// The last argument names each generated test after the case label. gtest requires these names to
// be unique and made only of letters, digits and underscores, so new labels must follow that.
INSTANTIATE_TEST_SUITE_P(
    Validation, RefusedConfig,
    ::testing::Values(
        RefusedCase{"only_park_counts", [](ConfigText& c) { c.robot = {{"park_counts", "[1, 2, 3, 4, 5, 1200]"}}; },
                    kMissingLimits},
        RefusedCase{"no_robot_table", [](ConfigText& c) { c.has_robot = false; },
                    "Config is missing the new arm's safe pose [robot].park_counts: it is **6 servo counts** "
                    "(0..4095, ordered as axes 1..6). The legacy arm's [robot].park holds SO-101 counts, which this "
                    "station **does not reuse** (the two keys are not the same thing). Please write in the measured "
                    "safe pose (for example the 6 values from `move --joint 2043 2092 1195 1250 2000 1200`) - no "
                    "value will be guessed here, and a guessed safe pose would drive the real robot"},
        RefusedCase{"park_counts_five", [](ConfigText& c) { c.robot["park_counts"] = "[2043, 2092, 1195, 1250, 2000]"; },
                    "[robot].park_counts is not 6 joint counts: expected 6 values (axes 1..6), got 5"},
        RefusedCase{"park_counts_4096",
                    [](ConfigText& c) { c.robot["park_counts"] = "[2043, 2092, 4096, 1250, 2000, 1200]"; },
                    "[robot].park_counts is not 6 joint counts: axis 3 = 4096 is outside 0..=4095"},
        RefusedCase{"park_counts_negative",
                    [](ConfigText& c) { c.robot["park_counts"] = "[2043, 2092, -1, 1250, 2000, 1200]"; },
                    "[robot].park_counts is not 6 joint counts: axis 3 = -1 is outside 0..=4095"},
        RefusedCase{"timeout_zero", [](ConfigText& c) { c.robot["timeout_s"] = "0"; },
                    "Invalid value for [robot].timeout_s: expected a number of seconds greater than 0, got 0"},
        RefusedCase{"timeout_nan", [](ConfigText& c) { c.robot["timeout_s"] = "nan"; },
                    "Invalid value for [robot].timeout_s: expected a number of seconds greater than 0, got NaN"},
        RefusedCase{"timeout_inf", [](ConfigText& c) { c.robot["timeout_s"] = "inf"; },
                    "Invalid value for [robot].timeout_s: expected a number of seconds greater than 0, got inf"},
        RefusedCase{"settle_negative", [](ConfigText& c) { c.robot["settle_s"] = "-0.5"; },
                    "Invalid value for [robot].settle_s: expected a number of seconds not less than 0, got -0.5"},
        RefusedCase{"manual_limit_minus_one", [](ConfigText& c) { c.robot["manual_limit_s"] = "-1.0"; },
                    "Invalid value for [robot].manual_limit_s: expected a number of seconds not less than 0, got -1"},
        RefusedCase{"limits_low_above_high", [](ConfigText& c) { c.robot["joint_limits"] = limits_with(2, "[4000, 100]"); },
                    "Invalid [robot].joint_limits: axis 2 has low 4000 greater than high 100"},
        RefusedCase{"limits_below_zero", [](ConfigText& c) { c.robot["joint_limits"] = limits_with(1, "[-1, 4095]"); },
                    "Invalid [robot].joint_limits: axis 1 interval [-1, 4095] is outside 0..=4095"},
        RefusedCase{"limits_above_4095", [](ConfigText& c) { c.robot["joint_limits"] = limits_with(4, "[0, 4096]"); },
                    "Invalid [robot].joint_limits: axis 4 interval [0, 4096] is outside 0..=4095"},
        RefusedCase{"limits_five_pairs", [](ConfigText& c) { c.robot["joint_limits"] = limits_with(0, "", 5); },
                    "Invalid [robot].joint_limits: expected 6 pairs [low, high] (axes 1..6, one pair per axis), but "
                    "got 5 pairs"},
        RefusedCase{"park_outside_limits",
                    [](ConfigText& c) { c.robot["park_counts"] = "[2043, 2092, 1195, 1250, 2000, 1199]"; },
                    "[robot].park_counts axis 6 = 1199 falls outside joint_limits [1200, 1200]: if park itself were "
                    "clamped, \"moving to park\" would become \"moving to a silently altered position\", and it is "
                    "still the basis for releasing torque => refusing startup"},
        RefusedCase{"move_speed_missing", [](ConfigText& c) { c.robot.erase("move_speed"); },
                    "Config is missing [robot].move_speed: the new arm requires this entry, and no value will be "
                    "guessed for you"},
        RefusedCase{"move_speed_zero", [](ConfigText& c) { c.robot["move_speed"] = "0"; },
                    "[robot].move_speed is 0: 0 means **maximum speed** (firmware semantics), and calibration moves "
                    "must not use maximum speed. Please give a positive speed value (e.g. 300)"},
        RefusedCase{"move_speed_3401", [](ConfigText& c) { c.robot["move_speed"] = "3401"; },
                    "[robot].move_speed = 3401 is out of range: the speed register value must be 1..=3400 (the "
                    "firmware clamps to ±3400 itself)"},
        RefusedCase{"move_speed_negative", [](ConfigText& c) { c.robot["move_speed"] = "-5"; },
                    "[robot].move_speed = -5 is out of range: the speed register value must be 1..=3400 (the "
                    "firmware clamps to ±3400 itself)"},
        RefusedCase{"park_speed_zero", [](ConfigText& c) { c.robot["park_speed"] = "0"; },
                    "[robot].park_speed is 0: 0 means **maximum speed** (firmware semantics), and returning to the "
                    "safe pose must not use maximum speed. Please give a positive speed value (e.g. 300)"},
        RefusedCase{"park_speed_3401", [](ConfigText& c) { c.robot["park_speed"] = "3401"; },
                    "[robot].park_speed = 3401 is out of range: the speed register value must be 1..=3400 (the "
                    "firmware clamps to ±3400 itself)"},
        RefusedCase{"park_time_zero", [](ConfigText& c) { c.robot["park_time_ms"] = "0"; },
                    "Invalid value for [robot].park_time_ms: must be positive (milliseconds; larger is slower and "
                    "gentler; the reference implementation defaults to 800)"},
        RefusedCase{"park_time_65536", [](ConfigText& c) { c.robot["park_time_ms"] = "65536"; },
                    "Invalid value for [robot].park_time_ms: 65536 is outside the u16 range"},
        RefusedCase{"confirm_without_band", [](ConfigText& c) { c.robot["park_confirm_required"] = "true"; },
                    "Config is missing [robot].park_counts_tolerance: with `park_confirm_required = true` the "
                    "confirmation band **must be given explicitly** (per-axis counts, ordered as axes 1..6), because "
                    "it is what the hard gate \"refuse to release torque when not confirmed at park\" decides on. To "
                    "use it as a report only, set `park_confirm_required` to false - then a missing band yields a "
                    "provisional value that is marked in the reply"},
        RefusedCase{"channel_lower_case", [](ConfigText& c) { c.robot["park_confirm_channel"] = "\"0x0b\""; },
                    "[robot].park_confirm_channel = \"0x0b\" is not a known channel: expected \"0x0B\" (AT32 cache) "
                    "or \"0x38\" (direct servo-position read)"},
        RefusedCase{"channel_spaces", [](ConfigText& c) { c.robot["park_confirm_channel"] = "\" 0x0B\""; },
                    "[robot].park_confirm_channel = \" 0x0B\" is not a known channel: expected \"0x0B\" (AT32 cache) "
                    "or \"0x38\" (direct servo-position read)"},
        RefusedCase{"no_calibration", [](ConfigText& c) { c.calibration.reset(); },
                    "Config is missing the [calibration] section: a calibration run needs it (pattern / spacing_mm / "
                    "min_pairs / min_pitch_px / expect_baseline_mm / baseline_tolerance_mm)"},
        RefusedCase{"spacing_zero", [](ConfigText& c) { (*c.calibration)["spacing_mm"] = "0.0"; },
                    "Invalid value for [robot].calibration.spacing_mm: must be positive (millimeters)"},
        RefusedCase{"spacing_nan", [](ConfigText& c) { (*c.calibration)["spacing_mm"] = "nan"; },
                    "Invalid value for [robot].calibration.spacing_mm: must be positive (millimeters)"},
        RefusedCase{"min_pairs_zero", [](ConfigText& c) { (*c.calibration)["min_pairs"] = "0"; },
                    "Invalid value for [robot].calibration.min_pairs: must be at least 1"},
        RefusedCase{"min_pitch_negative", [](ConfigText& c) { (*c.calibration)["min_pitch_px"] = "-1"; },
                    "Invalid value for [robot].calibration: min_pitch_px / baseline_tolerance_mm must not be "
                    "negative, and expect_baseline_mm must be positive"},
        RefusedCase{"min_pitch_nan", [](ConfigText& c) { (*c.calibration)["min_pitch_px"] = "nan"; },
                    "Invalid value for [robot].calibration: min_pitch_px / baseline_tolerance_mm must not be "
                    "negative, and expect_baseline_mm must be positive"},
        RefusedCase{"baseline_zero", [](ConfigText& c) { (*c.calibration)["expect_baseline_mm"] = "0"; },
                    "Invalid value for [robot].calibration: min_pitch_px / baseline_tolerance_mm must not be "
                    "negative, and expect_baseline_mm must be positive"},
        RefusedCase{"baseline_inf", [](ConfigText& c) { (*c.calibration)["expect_baseline_mm"] = "inf"; },
                    "Invalid value for [robot].calibration: min_pitch_px / baseline_tolerance_mm must not be "
                    "negative, and expect_baseline_mm must be positive"},
        RefusedCase{"tolerance_nan", [](ConfigText& c) { (*c.calibration)["baseline_tolerance_mm"] = "-nan"; },
                    "Invalid value for [robot].calibration: min_pitch_px / baseline_tolerance_mm must not be "
                    "negative, and expect_baseline_mm must be positive"},
        RefusedCase{"second_group_without_name",
                    [](ConfigText& c) { c.movements += "\n[[movements]]\ncenter = [1, 2, 3, 4, 5, 6]\n"; },
                    "[[movements]] group 1 is missing name"},
        RefusedCase{"upper_case_extra_pose",
                    [](ConfigText& c) { c.movements += "Home = [1, 2, 3, 4, 5, 6]\n"; },
                    "Pose name \"Home\" is invalid: use only ASCII lowercase letters, digits, `_`, and `-` (at most 32 "
                    "characters, and not the 5 built-in names center/up/down/left/right). The name is written "
                    "directly as a key in the config"},
        RefusedCase{"float_in_extra_pose", [](ConfigText& c) { c.movements += "home = [1, 2.5, 3, 4, 5, 6]\n"; },
                    "movement near.home is not 6 joint counts: every item must be an integer count, got float"},
        RefusedCase{"string_in_extra_pose", [](ConfigText& c) { c.movements += "home = [1, \"2\", 3, 4, 5, 6]\n"; },
                    "movement near.home is not 6 joint counts: every item must be an integer count, got string"},
        RefusedCase{"table_in_extra_pose", [](ConfigText& c) { c.movements += "home = [1, {a = 1}]\n"; },
                    "movement near.home is not 6 joint counts: every item must be an integer count, got table"},
        RefusedCase{"date_in_extra_pose", [](ConfigText& c) { c.movements += "home = [1979-05-27]\n"; },
                    "movement near.home is not 6 joint counts: every item must be an integer count, got datetime"},
        RefusedCase{"center_checked_before_left",
                    [](ConfigText& c) {
                      // Replaces the movements text instead of appending to it. left has 5 values
                      // and comes first in the file, while center has 7, yet the refusal names
                      // center; center is checked first regardless of file order.
                      c.movements =
                          "[[movements]]\nname = \"near\"\nleft = [1, 2, 3, 4, 5]\ncenter = [1, 2, 3, 4, 5, 6, 7]\n";
                    },
                    "movement near.center is not 6 joint counts: expected 6 values (axes 1..6), got 7"},
        RefusedCase{"empty_extra_pose", [](ConfigText& c) { c.movements += "far = []\n"; },
                    "movement near.far is not 6 joint counts: expected 6 values (axes 1..6), got 0"},
        RefusedCase{"extra_pose_out_of_range", [](ConfigText& c) { c.movements += "far = [1, 2, 3, 4, 5, 4096]\n"; },
                    "movement near.far is not 6 joint counts: axis 6 = 4096 is outside 0..=4095"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Validates the untouched default text and pins the resulting values, including those filled in by
// validation.
TEST(ValidConfig, DefaultsApplyWhereTheFileIsSilent) {
  auto config = validate_text(ConfigText{}.str());
  // On failure this streams the refusal sentence, which names the offending key.
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->path, std::filesystem::path("station.toml"));
  EXPECT_EQ(config->id, "kelmor-1");
  EXPECT_EQ(config->timeout_s, 20.0);
  EXPECT_EQ(config->settle_s, 0.3);
  EXPECT_EQ(config->manual_limit_s, 600.0);
  EXPECT_EQ(config->board_margin_px, 12);
  EXPECT_EQ(config->zone_view, "rotated-180");
  // Axis 6 is 1200, exactly the pinned [1200, 1200] limit that limits_with also keeps.
  EXPECT_EQ(config->park_counts, (JointCounts{2043, 2092, 1195, 1250, 2000, 1200}));
  EXPECT_EQ(config->park_mode, MoveMode::exact);
  EXPECT_EQ(config->park_time_ms, 800);
  EXPECT_EQ(config->park_speed, 300);
  EXPECT_EQ(config->move_speed, 300);
  // With no confirmation required, a band of 20 per axis is accepted and flagged provisional. This
  // is the combination that confirm_without_band refuses once park_confirm_required is true.
  EXPECT_EQ(config->park_counts_tolerance, (std::array<std::int16_t, 6>{20, 20, 20, 20, 20, 20}));
  EXPECT_TRUE(config->tolerance_provisional);
  EXPECT_FALSE(config->park_confirm_required);
  EXPECT_EQ(config->park_confirm_channel, ParkConfirmChannel::at32_cache);
  // Index 5 is axis 6; axes are 1-based in messages and 0-based in the arrays.
  EXPECT_EQ(config->joint_limits[5].low, 1200);
  // The default text has one group, "near". Cases that append pose lines therefore add them to
  // that group, which is why their messages say near.home or near.far.
  ASSERT_EQ(config->movements.size(), 1u);
  EXPECT_EQ(config->movements[0].name, "near");
  EXPECT_EQ(config->movements[0].poses.size(), 2u);
  EXPECT_EQ(config->calibration.pattern, "8x6");
  EXPECT_EQ(config->calibration.min_pairs, 8u);
}

// Each edit sits exactly on an accepted edge that a refused case crosses, for example 3400 against
// 3401 and 65535 against 65536.
TEST(ValidConfig, BoundaryValuesPassAndAreKept) {
  ConfigText c;
  c.robot["settle_s"] = "0";
  // "-0.0" passes the "not less than 0" rule because negative zero compares equal to zero, while
  // "-1.0" is refused.
  c.robot["manual_limit_s"] = "-0.0";
  c.robot["move_speed"] = "3400";
  c.robot["park_time_ms"] = "65535";
  c.robot["park_confirm_channel"] = "\"0x38\"";
  // Required confirmation is accepted here because a band is supplied on the next line. That
  // explicit band makes tolerance_provisional false, as checked below.
  c.robot["park_confirm_required"] = "true";
  // A negative band value is accepted and kept unchanged; no sign check applies to tolerances.
  c.robot["park_counts_tolerance"] = "[5, 5, 5, 5, 5, -5]";
  c.robot["park_mode"] = "\"sync\"";
  // An unknown key is not refused; it is kept in config->extra.
  c.robot["port"] = "\"/dev/ttyUSB0\"";
  // The legacy park key is not checked as joint counts: -1, 99999 and a length of 2 all pass and
  // are kept in carried.park.
  c.robot["park"] = "[-1, 99999]";
  // The first group's name is present but empty, which passes, unlike second_group_without_name
  // where the key is absent. Its string entry "note" is skipped rather than refused, and the
  // second group, which has only a name, yields no poses.
  c.movements =
      "[[movements]]\nname = \"\"\nhome = [1, 2, 3, 4, 5, 6]\nnote = \"not a pose\"\n"
      "[[movements]]\nname = \"bare\"\n";
  auto config = validate_text(c.str());
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->settle_s, 0.0);
  EXPECT_EQ(config->move_speed, 3400);
  EXPECT_EQ(config->park_time_ms, 65535);
  EXPECT_EQ(config->park_confirm_channel, ParkConfirmChannel::servo_read);
  EXPECT_FALSE(config->tolerance_provisional);
  EXPECT_EQ(config->park_counts_tolerance[5], -5);
  EXPECT_EQ(config->park_mode, MoveMode::sync);
  EXPECT_EQ(config->extra["port"].value<std::string>(), "/dev/ttyUSB0");
  EXPECT_EQ(config->carried.park, (std::vector<std::int64_t>{-1, 99999}));
  ASSERT_EQ(config->movements.size(), 2u);
  EXPECT_EQ(config->movements[0].name, "");
  EXPECT_EQ(config->movements[0].poses.at("home"), (JointCounts{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(config->movements[0].poses.count("note"), 0u);
  EXPECT_TRUE(config->movements[1].poses.empty());
}

// Covers the disk path: read failures and TOML failures both name the file, and a successful read
// keeps the path it was given.
TEST(ReadStationConfig, NamesTheFileInReadAndParseFailures) {
  testing::TempDir dir;
  auto missing = read_station_config(dir / "absent.toml");
  ASSERT_FALSE(missing.has_value());
  // The expected sentence embeds the operating system's message and error number for a missing
  // file.
  EXPECT_EQ(missing.error().text(),
            "Failed to read config " + (dir / "absent.toml").string() + ": No such file or directory (os error 2)");

  // An unterminated table header makes the text invalid TOML. Only the message prefix is compared
  // below, because the parser's own detail follows it.
  testing::write_text(dir / "broken.toml", "[robot\n");
  auto broken = read_station_config(dir / "broken.toml");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().is<config_error::InvalidToml>());
  EXPECT_TRUE(broken.error().text().starts_with("Config file " + (dir / "broken.toml").string() +
                                                " is not valid TOML: "))
      << broken.error().text();

  // The default text passes from disk as well, and the stored path is the real file rather than
  // "station.toml".
  testing::write_text(dir / "good.toml", ConfigText{}.str());
  auto good = read_station_config(dir / "good.toml");
  ASSERT_TRUE(good.has_value()) << good.error().text();
  EXPECT_EQ(good->path, dir / "good.toml");
}

// format_number renders doubles without exponents and with the shortest digits. This is the
// spelling seen in refusals such as "got NaN", "got inf" and "got -1".
TEST(NumberFormat, ShortestPlainDecimal) {
  // 1e20 and 1e-7 are written out in full, and negative zero keeps its sign as "-0".
  const std::pair<double, const char*> cases[] = {
      {-1.0, "-1"}, {0.25, "0.25"}, {0.3, "0.3"}, {-0.0, "-0"}, {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"}, {std::nan(""), "NaN"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(format_number(value), text);
}

// Builds error variants directly through config_failure and checks each sentence. These variants
// come from cell input and write-back, not from validating a file.
TEST(ErrorTexts, CellInputErrorsAndTheRemainingVariants) {
  using namespace cell_input_error;
  const std::pair<StationConfigError, const char*> cases[] = {
      {config_failure(config_error::InvalidCellInput{CellInputError{UnknownAxis{"j7"}}}),
       "Invalid coordinate cell input: unknown joint axis j7; expected one of j1 / j2 / j3 / j4 / j5 / j6"},
      {config_failure(config_error::InvalidCellInput{CellInputError{NotACount{"j2"}}}),
       "Invalid coordinate cell input: j2: enter an integer count (e.g. 2150), or a signed value to trim the current "
       "count (e.g. +50)"},
      {config_failure(config_error::InvalidCellInput{CellInputError{Unparsable{"x1", "an integer", "bad digit"}}}),
       "Invalid coordinate cell input: \"x1\" is not an integer: bad digit"},
      {config_failure(config_error::InvalidCellInput{CellInputError{ZeroTrim{}}}),
       "Invalid coordinate cell input: +0 / -0 changes nothing; enter a non-zero trim amount"},
      {config_failure(config_error::InvalidCellInput{CellInputError{OutOfRange{"j1", "5000", 0, 4095, "counts"}}}),
       "Invalid coordinate cell input: j1: \"5000\" is out of range (0..4095, unit counts)"},
      {config_failure(config_error::WriteFailed{"/a/b.toml", "Permission denied (os error 13)"}),
       "Failed to write config /a/b.toml: Permission denied (os error 13)"},
      {config_failure(config_error::PoseWithoutCounts{"near", "far"}),
       "Pose near.far has no joint counts yet. Teach this cell first (read the current position, or nudge one axis "
       "at a time), then write it into the config - no value will be guessed here"},
      {config_failure(config_error::MovementNotFound{"near", "/a/b.toml"}),
       "movement near not found in config file /a/b.toml"},
      {config_failure(config_error::RobotTableNotFound{"/a/b.toml", "move_speed"}),
       "[robot] section not found in config file /a/b.toml; cannot write back move_speed"},
      {config_failure(config_error::MovementLinesNotFound{"near", "/a/b.toml", "far"}),
       "[[movements]] name = \"near\" not found in config file /a/b.toml; cannot write back coords.far; reload the "
       "config on the page first (the page re-reads the file every 2 seconds)"},
  };
  // Besides the sentence, each variant must report the same "station_config" code that the refused
  // validation cases use.
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.text(), text);
    EXPECT_EQ(error.code(), "station_config");
  }
}

}  // namespace
}  // namespace station
