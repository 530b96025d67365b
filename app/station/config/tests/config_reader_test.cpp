/*
 * Tests parse_station_config_text and the nesting check it relies on. A parameterized suite
 * changes one thing in a valid ConfigText per case and requires an InvalidToml error whose text
 * starts with the file path and contains the reader's own wording. nests_deeper_than is checked
 * for counting exactly the levels the reader would build. Two RawConfig tests show that keys the
 * schema does not name are kept in extra or others rather than refused, and that an empty file
 * reads as nothing given.
 */
#include "app/station/config/config_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "app/station/config/tests/config_text.h"
#include "app/station/config/toml_depth.h"

namespace station {
namespace {

using testing::ConfigText;

// "a.a.a" and so on, of `levels` segments.
std::string deep_dotted_key(std::size_t levels) {
  // One segment plus a ".a" for each further level, so levels 3 gives "a.a.a".
  std::string key = "a";
  for (std::size_t i = 1; i < levels; ++i) key += ".a";
  return key;
}

struct UnreadableCase {
  const char* name;
  std::function<void(ConfigText&)> change;
  std::string reader_text;  // what the reader's error must say
};

// Lets gtest print a failing parameter by its name instead of raw bytes.
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableConfig : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableConfig, IsInvalidTomlNamingTheProblem) {
  ConfigText config;
  GetParam().change(config);
  // The path is only used in the message prefix; no file is read.
  auto result = parse_station_config_text(config.str(), "/etc/station.toml");
  ASSERT_FALSE(result.has_value()) << config.str();
  ASSERT_TRUE(result.error().is<config_error::InvalidToml>());
  const std::string text = result.error().text();
  EXPECT_TRUE(text.starts_with("Config file /etc/station.toml is not valid TOML: ")) << text;
  // A substring check, because the reader's full text also carries line and column positions.
  EXPECT_NE(text.find(GetParam().reader_text), std::string::npos) << text;
}

// The name generator turns each case's name into the test name, so names must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Schema, UnreadableConfig,
    ::testing::Values(
        UnreadableCase{"park_mode_capitalised", [](ConfigText& c) { c.robot["park_mode"] = "\"Exact\""; },
                       "unknown variant `Exact`, expected `exact` or `sync`"},
        UnreadableCase{"tolerance_five_values",
                       [](ConfigText& c) { c.robot["park_counts_tolerance"] = "[20, 20, 20, 20, 20]"; },
                       "expected 6 values, found 5"},
        UnreadableCase{"tolerance_outside_i16",
                       [](ConfigText& c) { c.robot["park_counts_tolerance"] = "[20, 20, 20, 20, 20, 40000]"; },
                       "40000 is outside the signed 16-bit range"},
        UnreadableCase{"limit_pair_of_three",
                       [](ConfigText& c) { c.robot["joint_limits"] = "[[0, 1, 2]]"; }, "expected 2 values, found 3"},
        UnreadableCase{"timeout_as_text", [](ConfigText& c) { c.robot["timeout_s"] = "\"20\""; },
                       "invalid type for `robot.timeout_s` at line"},
        UnreadableCase{"park_time_as_float", [](ConfigText& c) { c.robot["park_time_ms"] = "800.0"; },
                       "expected an integer, found float"},
        UnreadableCase{"park_counts_with_float",
                       [](ConfigText& c) { c.robot["park_counts"] = "[1, 2, 3.0, 4, 5, 6]"; },
                       "`robot.park_counts[2]`"},
        UnreadableCase{"joints_not_table", [](ConfigText& c) { c.robot["joints"] = "3"; }, "expected a table"},
        UnreadableCase{"robot_not_table",
                       [](ConfigText& c) {
                         // Without the [robot] header, "robot = 5" sits at top level before the
                         // first [[movements]], making robot an integer rather than a table.
                         c.has_robot = false;
                         c.movements = "robot = 5\n" + c.movements;
                       },
                       "invalid type for `robot`"},
        UnreadableCase{"builtin_pose_with_float",
                       [](ConfigText& c) { c.movements += "left = [1, 2, 3, 4, 5, 6.5]\n"; },
                       "`movements[0].left[5]`"},
        UnreadableCase{"name_not_text", [](ConfigText& c) { c.movements = "[[movements]]\nname = 3\n"; },
                       "`movements[0].name`"},
        UnreadableCase{"coords_pitch_twice",
                       [](ConfigText& c) {
                         // Giving both pitch and pitch_tenths is reported as a duplicate of
                         // pitch_tenths, which shows the two spellings fill the same field.
                         c.movements += "coords.a = { x = 1, y = 2, z = 3, pitch = 4, pitch_tenths = 4, roll = 5, "
                                        "claw = 6 }\n";
                       },
                       "duplicate field `pitch_tenths`"},
        UnreadableCase{"coords_seven_numbers",
                       [](ConfigText& c) { c.movements += "coords.a = [1, 2, 3, 4, 5, 6, 7]\n"; },
                       "data did not match any variant of untagged enum PoseSpec"},
        UnreadableCase{"coords_table_without_claw",
                       [](ConfigText& c) { c.movements += "coords.a = { x = 1, y = 2, z = 3, pitch = 4, roll = 5 }\n"; },
                       "data did not match any variant of untagged enum PoseSpec"},
        UnreadableCase{"coords_text", [](ConfigText& c) { c.movements += "coords.a = \"here\"\n"; },
                       "data did not match any variant of untagged enum PoseSpec"},
        UnreadableCase{"calibration_missing_tolerance",
                       [](ConfigText& c) { c.calibration->erase("baseline_tolerance_mm"); },
                       "missing field `baseline_tolerance_mm`"},
        UnreadableCase{"min_pairs_negative", [](ConfigText& c) { (*c.calibration)["min_pairs"] = "-1"; },
                       "-1 is outside the unsigned 32-bit range"},
        UnreadableCase{"min_pairs_too_large", [](ConfigText& c) { (*c.calibration)["min_pairs"] = "4294967296"; },
                       "4294967296 is outside the unsigned 32-bit range"},
        UnreadableCase{"movements_not_array",
                       [](ConfigText& c) {
                         // The same trick as robot_not_table: with no header above it, movements
                         // becomes a plain integer key.
                         c.has_robot = false;
                         c.movements = "movements = 5\n";
                       }, "invalid type for `movements`"},
        UnreadableCase{"duplicate_key", [](ConfigText& c) { c.movements += "up = [1, 2, 3, 4, 5, 6]\n"; },
                       "at line"},
        UnreadableCase{"key_nested_50000_deep",
                       [](ConfigText& c) { c.movements += deep_dotted_key(50'000) + " = 1\n"; },
                       "keys or values nested more than 64 levels deep"},
        UnreadableCase{"header_nested_50000_deep",
                       [](ConfigText& c) { c.movements += "[" + deep_dotted_key(50'000) + "]\n"; },
                       "keys or values nested more than 64 levels deep"},
        UnreadableCase{"arrays_nested_65_deep",
                       [](ConfigText& c) { c.movements += "deep = " + std::string(65, '[') + std::string(65, ']') + "\n"; },
                       "keys or values nested more than 64 levels deep"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Levels as the TOML reader builds them: header and key segments, arrays and
// inline tables; dots inside strings, numbers and comments are no levels.
TEST(ConfigNesting, CountsTheLevelsTheReaderWouldBuild) {
  // For each text, nests_deeper_than must be false at depth and true at depth - 1. For example,
  // "[a.b.c]" gives 3 levels and "b.c" adds 2, making 5; "[[a.b]]" gives 2, x adds 1 and the two
  // array brackets add 2, also 5.
  const struct {
    std::string text;
    std::size_t depth;  // the smallest bound it stays within
  } cases[] = {
      {"", 0},
      {"a = 1\n", 1},
      {"a = 1.5e3\nb = \"x.y.z\"\n", 1},
      {"a.b.c.d = 1 # e.f.g.h\n", 4},
      {"[a.b.c]\nb.c = 2\n", 5},
      {"[[a.b]]\nx = [[1, 2], [3]]\n", 5},
      {"\"a.b.c.d\" = 1\n", 1},
      {"a = { b = { c.d = 1 }, e = 2 }\n", 4},
      {"a = [{ b.c = 1 }, { d = [[1]] }]\n", 5},
      {"s = '''\n[x.y.z.w]\n'''\nt = \"\"\"a.b\\\"\"\"\"\n", 1},
      {"[a.\"b]c\".d]\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(nests_deeper_than(c.text, c.depth));
    // Depth 0 has no smaller bound, and depth - 1 would wrap around on size_t.
    if (c.depth > 0) {
      EXPECT_TRUE(nests_deeper_than(c.text, c.depth - 1));
    }
  }
}

TEST(RawConfig, KeepsWhatTheSchemaDoesNotName) {
  ConfigText c;
  // port is unknown to the schema and lands in extra; joints stays a free table; min_pitch_px
  // under [robot] is carried into its own field.
  c.robot["port"] = "\"/dev/ttyUSB0\"";
  c.robot["joints"] = "{ j1 = \"base\", j2 = 3 }";
  c.robot["min_pitch_px"] = "7";
  (*c.calibration)["comment"] = "\"ignored\"";
  c.movements +=
      "coords.a = [1, -2, 3, 4, 5, 6]\n"
      "coords.b = { x = 1, y = 2, z = 3, pitch = 40, roll = 5, claw = 6 }\n"
      "note = \"kept\"\n";
  // A leading UTF-8 byte-order mark and an unrelated top-level table are both accepted.
  const std::string text = "\xEF\xBB\xBF" + c.str() + "[elsewhere]\nanything = [1, \"x\"]\n";
  auto raw = parse_station_config_text(text, "station.toml");
  ASSERT_TRUE(raw.has_value()) << raw.error().text();
  // extra holds only port, since joints and min_pitch_px have named fields.
  EXPECT_EQ(raw->robot.extra.size(), 1u);
  EXPECT_EQ(raw->robot.extra["port"].value<std::string>(), "/dev/ttyUSB0");
  EXPECT_EQ(raw->robot.joints["j2"].value<std::int64_t>(), 3);
  EXPECT_EQ(raw->robot.carried.min_pitch_px, 7);
  ASSERT_EQ(raw->movements.size(), 1u);
  const RawMovement& group = raw->movements[0];
  EXPECT_EQ(group.name, "near");
  // The array form is variant 0 of the pose. The table's pitch is stored as pitch_tenths and keeps
  // the value 40 unchanged.
  EXPECT_EQ(std::get<0>(group.coords.at("a"))[1], -2);
  EXPECT_EQ(std::get<PoseTable>(group.coords.at("b")).pitch_tenths, 40);
  // Only note goes to others; the default ConfigText's name, center and up, and the coords, are
  // named by the schema.
  EXPECT_EQ(group.others.size(), 1u);
  EXPECT_TRUE(group.others.contains("note"));
  ASSERT_TRUE(raw->calibration.has_value());
  // The unknown comment key in [calibration] causes no error, and the named fields still parse.
  EXPECT_EQ(raw->calibration->spacing_mm, 25.0);
}

TEST(RawConfig, AnEmptyFileReadsAsNothingGiven) {
  auto raw = parse_station_config_text("", "station.toml");
  ASSERT_TRUE(raw.has_value());
  EXPECT_FALSE(raw->robot.park_counts.has_value());
  EXPECT_TRUE(raw->movements.empty());
  EXPECT_FALSE(raw->calibration.has_value());
}

}  // namespace
}  // namespace station
