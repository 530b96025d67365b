/*
 * Checks the text-level line editor on strings, with no file involved. It covers how text splits
 * into lines and keeps their endings, and which lines count as a given bare key or a movement
 * group name. Golden before and after texts pin down replacing, inserting, removing and appending
 * lines byte for byte. Further tests check that multi-line strings hide their contents from header
 * and key matching, and that edits finding no group, pose or [robot] header return errors naming
 * what is missing.
 */
#include "app/station/config/line_editor.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace station {
namespace {

// The sixth value is 6 here, unlike the file tests. These edits work on text alone and do not
// check counts against joint limits.
constexpr JointCounts kCounts{1, 2, 3, 4, 5, 6};

TEST(LineSplitting, KeepsEveryTerminator) {
  // An empty text is one empty line, and a trailing terminator does not add an empty line after
  // it: "\n\n" is two lines. Because each line keeps its terminator, joining the lines restores
  // the text exactly.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a\n"}},
      {"a\r\nb", {"a\r\n", "b"}},
      {"\n\n", {"\n", "\n"}},
  };
  for (const auto& [text, lines] : cases) {
    EXPECT_EQ(split_lines(text), lines);
    EXPECT_EQ(join_lines(split_lines(text)), text);
  }
  EXPECT_EQ(line_ending_of("a\r\n"), "\r\n");
  EXPECT_EQ(line_ending_of("a\n"), "\n");
  // A lone carriage return is not a line ending, so only LF and CRLF are kept as terminators.
  EXPECT_EQ(line_ending_of("a\r"), "");
}

TEST(LineMatching, KeysNamesAndUnicodeSpace) {
  // Leading spaces, tabs and Unicode spaces such as U+3000 are skipped, and the key must be the
  // whole bare key before '='. Longer names, comments, quoted keys, dotted keys and a line with no
  // '=' do not match.
  const std::pair<const char*, bool> key_lines[] = {
      {"far = [1]", true},        {"  far=[1]", true},      {"\tfar\t =\t[1]\r\n", true},
      {"\u3000far = [1]", true},  {"farther = [1]", false}, {"# far = [1]", false},
      {"\"far\" = [1]", false},   {"far.x = 1", false},     {"far", false},
  };
  for (const auto& [line, matches] : key_lines) EXPECT_EQ(line_matches_key(line, "far"), matches) << line;

  // The name as the TOML reader reads the line: either quote style, escapes
  // decoded, a quoted key; a line the reader would refuse names nothing.
  const std::pair<const char*, std::optional<std::string>> name_lines[] = {
      {"name = \"near\"", "near"},
      {"  name=\"near\"  # the near group", "near"},
      {"name = 'near'", "near"},
      {"name\t=\t'near' # literal\r\n", "near"},
      {"name = 'a\\b'", "a\\b"},
      {"name = \"a\\\"b\"", "a\"b"},
      {"name = \"n\\u0065ar\"", "near"},
      {"name = \"\"\"near\"\"\"", "near"},
      {"name = '''near'''", "near"},
      {"\"name\" = \"near\"", "near"},
      {"'name' = 'near'", "near"},
      {"name = \"unterminated", std::nullopt},
      {"name = 'near\"", std::nullopt},
      {"name = 3", std::nullopt},
      {"name.first = \"near\"", std::nullopt},
      {"names = \"near\"", std::nullopt},
      {"# name = \"near\"", std::nullopt},
  };
  for (const auto& [line, name] : name_lines) EXPECT_EQ(movement_name_of_line(line), name) << line;

  // trim removes Unicode spaces such as NBSP and EM SPACE as well as ASCII whitespace and the line
  // ending.
  EXPECT_EQ(trim("\u00a0 x \u2003\r\n"), "x");
  EXPECT_EQ(format_joint_counts(JointCounts{2043, 0, 4095, 1, 22, 300}), "[2043, 0, 4095, 1, 22, 300]");
}

// Golden texts: what each edit must turn a file into, byte for byte.
struct GoldenCase {
  // Also used as the generated test name, so it may hold only letters, digits and underscores.
  const char* name;
  std::string before;
  std::function<std::expected<std::string, StationConfigError>(std::string_view)> edit;
  std::string after;
};

// gtest prints a failing parameter with this, so the output shows the case name instead of the raw
// bytes of the struct.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Each helper captures its arguments by value, so the returned lambda stays valid after the case
// list is built. "c.toml" only appears in error messages.
auto set_pose(std::string group, std::string key) {
  return [=](std::string_view text) { return replace_movement_key_line(text, "c.toml", group, key, kCounts); };
}
auto remove_pose(std::string group, std::string key) {
  return [=](std::string_view text) { return remove_movement_key_line(text, "c.toml", group, key); };
}
auto set_robot(std::string key, std::int64_t value) {
  return [=](std::string_view text) { return set_robot_key_line(text, "c.toml", key, value); };
}
auto append_group(std::string name) {
  return [=](std::string_view text) -> std::expected<std::string, StationConfigError> {
    // The appended block always holds center then a1, both set to kCounts, under the given group
    // name.
    return append_movement_block(text, movement_group_block(name, {{"center", kCounts}, {"a1", kCounts}}));
  };
}

class GoldenEdit : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenEdit, ProducesExactlyTheExpectedText) {
  auto result = GetParam().edit(GetParam().before);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, GetParam().after);
}

// The cases fix these rules. A replaced line keeps its own ending. New lines take the first line's
// ending, even in a mixed file whose robot lines use CRLF. An unterminated last line is ended
// before anything is added. An inserted key goes after the group's last key, above trailing blanks
// and comments. A replaced line keeps its indent but is rewritten as "key = value", and its
// comment is dropped. A key such as spacing_mm belongs to the group even when [calibration] also
// has it. [robot.joints] is a separate table, and its keys are never touched.
INSTANTIATE_TEST_SUITE_P(
    LineEditor, GoldenEdit,
    ::testing::Values(
        GoldenCase{"crlf_replaced_line_keeps_crlf",
                   "[[movements]]\r\nname = \"near\"\r\nfar = [9, 9, 9, 9, 9, 9]\r\n",
                   set_pose("near", "far"),
                   "[[movements]]\r\nname = \"near\"\r\nfar = [1, 2, 3, 4, 5, 6]\r\n"},
        // New lines take the file's own ending (its first line's).
        GoldenCase{"crlf_inserted_line_takes_crlf", "[[movements]]\r\nname = \"near\"\r\n",
                   set_pose("near", "far"), "[[movements]]\r\nname = \"near\"\r\nfar = [1, 2, 3, 4, 5, 6]\r\n"},
        GoldenCase{"crlf_appended_group_takes_crlf", "[[movements]]\r\nname = \"near\"\r\n",
                   append_group("near-2"),
                   "[[movements]]\r\nname = \"near\"\r\n\r\n[[movements]]\r\nname = \"near-2\"\r\n"
                   "center = [1, 2, 3, 4, 5, 6]\r\na1 = [1, 2, 3, 4, 5, 6]\r\n"},
        GoldenCase{"crlf_robot_key_inserted", "[robot]\r\npark_speed = 300\r\n\r\n[calibration]\r\n",
                   set_robot("move_speed", 250),
                   "[robot]\r\npark_speed = 300\r\nmove_speed = 250\r\n\r\n[calibration]\r\n"},
        GoldenCase{"crlf_no_final_newline_insert", "[robot]\r\npark_speed = 300", set_robot("move_speed", 250),
                   "[robot]\r\npark_speed = 300\r\nmove_speed = 250\r\n"},
        GoldenCase{"crlf_no_final_newline_append", "[[movements]]\r\nname = \"near\"", append_group("x"),
                   "[[movements]]\r\nname = \"near\"\r\n\r\n[[movements]]\r\nname = \"x\"\r\n"
                   "center = [1, 2, 3, 4, 5, 6]\r\na1 = [1, 2, 3, 4, 5, 6]\r\n"},
        GoldenCase{"no_final_newline_insert", "[[movements]]\nname = \"near\"\nup = [0, 0, 0, 0, 0, 0]",
                   set_pose("near", "far"),
                   "[[movements]]\nname = \"near\"\nup = [0, 0, 0, 0, 0, 0]\nfar = [1, 2, 3, 4, 5, 6]\n"},
        GoldenCase{"no_final_newline_append", "[[movements]]\nname = \"near\"", append_group("x"),
                   "[[movements]]\nname = \"near\"\n\n[[movements]]\nname = \"x\"\n"
                   "center = [1, 2, 3, 4, 5, 6]\na1 = [1, 2, 3, 4, 5, 6]\n"},
        GoldenCase{"insert_above_trailing_blanks_and_comments",
                   "[[movements]]\nname = \"near\"\nup = [0, 0, 0, 0, 0, 0]\n\n# next group\n\n"
                   "[[movements]]\nname = \"far\"\n",
                   set_pose("near", "a1"),
                   "[[movements]]\nname = \"near\"\nup = [0, 0, 0, 0, 0, 0]\na1 = [1, 2, 3, 4, 5, 6]\n\n"
                   "# next group\n\n[[movements]]\nname = \"far\"\n"},
        GoldenCase{"group_with_only_its_name", "[[movements]]\nname = \"near\"\n\n[[movements]]\nname = \"far\"\n",
                   set_pose("near", "center"),
                   "[[movements]]\nname = \"near\"\ncenter = [1, 2, 3, 4, 5, 6]\n\n[[movements]]\nname = \"far\"\n"},
        GoldenCase{"byte_order_mark_before_the_first_group", "\xEF\xBB\xBF[[movements]]\nname = \"near\"\n",
                   set_pose("near", "up"), "\xEF\xBB\xBF[[movements]]\nname = \"near\"\nup = [1, 2, 3, 4, 5, 6]\n"},
        GoldenCase{"same_key_in_two_groups",
                   "[[movements]]\nname = \"near\"\nup = [0, 0, 0, 0, 0, 0]\n"
                   "[[movements]]\nname = \"far\"\nup = [0, 0, 0, 0, 0, 0]\n",
                   set_pose("far", "up"),
                   "[[movements]]\nname = \"near\"\nup = [0, 0, 0, 0, 0, 0]\n"
                   "[[movements]]\nname = \"far\"\nup = [1, 2, 3, 4, 5, 6]\n"},
        GoldenCase{"indented_line_with_comment",
                   "[[movements]]\n  name = \"near\"\n    up   =   [0, 0, 0, 0, 0, 0]   # taught by hand\n",
                   set_pose("near", "up"), "[[movements]]\n  name = \"near\"\n    up = [1, 2, 3, 4, 5, 6]\n"},
        GoldenCase{"calibration_after_last_group",
                   "[[movements]]\nname = \"near\"\nup = [0, 0, 0, 0, 0, 0]\n\n[calibration]\nspacing_mm = 25.0\n",
                   set_pose("near", "spacing_mm"),
                   "[[movements]]\nname = \"near\"\nup = [0, 0, 0, 0, 0, 0]\nspacing_mm = [1, 2, 3, 4, 5, 6]\n\n"
                   "[calibration]\nspacing_mm = 25.0\n"},
        GoldenCase{"remove_keeps_neighbours",
                   "[[movements]]\nname = \"near\"\n# left side\nleft = [0, 0, 0, 0, 0, 0]\n\nup = [0, 0, 0, 0, 0, 0]\n",
                   remove_pose("near", "left"),
                   "[[movements]]\nname = \"near\"\n# left side\n\nup = [0, 0, 0, 0, 0, 0]\n"},
        GoldenCase{"robot_key_inserted_before_next_header",
                   "\xEF\xBB\xBF[robot]\npark_speed = 300\n\n# arm groups\n[[movements]]\nname = \"near\"\n",
                   set_robot("move_speed", 250),
                   "\xEF\xBB\xBF[robot]\npark_speed = 300\nmove_speed = 250\n\n# arm groups\n[[movements]]\n"
                   "name = \"near\"\n"},
        GoldenCase{"robot_key_replaced_in_place", "[robot]\r\n  move_speed=9 # old\r\n[robot.joints]\r\nmove_speed = 1\r\n",
                   set_robot("move_speed", 3400), "[robot]\r\n  move_speed = 3400\r\n[robot.joints]\r\nmove_speed = 1\r\n"},
        // Names and headers in every spelling the reader takes as the same.
        GoldenCase{"literal_group_name",
                   "[[movements]]\nname = 'far'\nup = [0, 0, 0, 0, 0, 0]\n[[movements]]\nname = 'near'\n"
                   "up = [0, 0, 0, 0, 0, 0]\n",
                   set_pose("near", "up"),
                   "[[movements]]\nname = 'far'\nup = [0, 0, 0, 0, 0, 0]\n[[movements]]\nname = 'near'\n"
                   "up = [1, 2, 3, 4, 5, 6]\n"},
        GoldenCase{"escaped_and_quoted_key_group_name",
                   "[[movements]]\n\"name\" = \"n\\u0065ar\" # escaped\nup = [0, 0, 0, 0, 0, 0]\n",
                   remove_pose("near", "up"), "[[movements]]\n\"name\" = \"n\\u0065ar\" # escaped\n"},
        GoldenCase{"quoted_array_headers",
                   "[[ \"movements\" ]]\nname = \"far\"\n[['movements']] # second\nname = \"near\"\n",
                   set_pose("near", "a1"),
                   "[[ \"movements\" ]]\nname = \"far\"\n[['movements']] # second\nname = \"near\"\n"
                   "a1 = [1, 2, 3, 4, 5, 6]\n"},
        GoldenCase{"quoted_robot_header", "[\"robot\"]\nmove_speed = 9\n[robot.joints]\n", set_robot("move_speed", 7),
                   "[\"robot\"]\nmove_speed = 7\n[robot.joints]\n"},
        GoldenCase{"literal_robot_header_with_spaces_and_comment",
                   "[[movements]]\nname = \"near\"\n[\t'robot'  ] # the arm\r\npark_speed = 1\r\n",
                   set_robot("move_speed", 7),
                   "[[movements]]\nname = \"near\"\n[\t'robot'  ] # the arm\r\npark_speed = 1\r\nmove_speed = 7\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A multi-line string closes at the last quote of its closing run: up to two
// quotes before the delimiter are its text. The headers after it still count.
TEST(LineEditorStrings, MultiLineStringsCloseWhereTheReaderClosesThem) {
  // Each value is a multi-line string whose closing run holds one or two extra quotes, which TOML
  // reads as part of the string's text. The editor must end the string at the same place, or it
  // would treat the later headers as text.
  const char* values[] = {
      "\"\"\"x\"\"\"\"", "\"\"\"x\"\"\"\"\"", "'''x''''", "'''x'''''", "\"\"\"\nx\n\"\"\"\"",
      "\"\"\"\"x\"\"\"\"\"", "\"\"\"x\\\"\"\"\"\"\"", "'''\n'x'\n'''''",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // Group far holds the string inside an array, and the near group and [robot] come after it.
    // Edits there only succeed if the string is closed in the right place.
    const std::string head = std::string("[[movements]]\nname = \"far\"\nnote = [") + value + "]\n[[movements]]\n" +
                             "name = \"near\"\n";
    const std::string before = head + "up = [0, 0, 0, 0, 0, 0]\n\n[robot]\nmove_speed = 1\n";
    // Guards the case itself: toml++ must accept the text, so a failure below is the editor's, not
    // a bad sample.
    ASSERT_NO_THROW((void)toml::parse(before));

    // Turns an error into its message, so a failed edit shows the reason in the EXPECT_EQ output
    // instead of just failing.
    const auto text = [](const std::expected<std::string, StationConfigError>& edited) {
      return edited ? *edited : edited.error().text();
    };
    EXPECT_EQ(text(replace_movement_key_line(before, "c.toml", "near", "up", kCounts)),
              head + "up = [1, 2, 3, 4, 5, 6]\n\n[robot]\nmove_speed = 1\n");
    EXPECT_EQ(text(set_robot_key_line(before, "c.toml", "move_speed", 7)),
              head + "up = [0, 0, 0, 0, 0, 0]\n\n[robot]\nmove_speed = 7\n");
  }
}

TEST(LineEditorRefusals, NameTheGroupTableOrPose) {
  // "near" stands only inside a multi-line string.
  const std::string in_a_string = "[[movements]]\nname = \"far\"\nnote = \"\"\"\nname = \"near\"\n\"\"\"\n";
  auto not_found = replace_movement_key_line(in_a_string, "/c.toml", "near", "up", kCounts);
  ASSERT_FALSE(not_found.has_value());
  // The message names the pose as coords.up and tells the user to reload the page's copy of the
  // config.
  EXPECT_EQ(not_found.error().text(),
            "[[movements]] name = \"near\" not found in config file /c.toml; cannot write back coords.up; reload the "
            "config on the page first (the page re-reads the file every 2 seconds)");

  auto no_pose = remove_movement_key_line("[[movements]]\nname = \"near\"\n", "/c.toml", "near", "up");
  ASSERT_FALSE(no_pose.has_value());
  // Removing a pose the group does not have is a PoseWithoutCounts error, not a no-op.
  EXPECT_TRUE(no_pose.error().is<config_error::PoseWithoutCounts>());

  // No [robot] header line: a comment, other tables, a quoted name holding a
  // dot, an array of tables, dotted keys, an inline table, a string's text.
  for (const char* text : {"# [robot]\n[robotic]\n", "[\"robot.arm\"]\n[robot.joints]\n[[robot]]\n",
                           "robot.move_speed = 1\n", "robot = { move_speed = 1 }\n", "x = '''\n[robot]\n'''\n"}) {
    // None of these texts has a standalone [robot] header line, so each must be refused with the
    // same message.
    auto no_robot = set_robot_key_line(text, "/c.toml", "move_speed", 3);
    ASSERT_FALSE(no_robot.has_value()) << text;
    EXPECT_EQ(no_robot.error().text(), "[robot] section not found in config file /c.toml; cannot write back move_speed");
  }

  const std::vector<std::string> lines = split_lines("[[movements]]\nname = \"a\"\n[calibration]\nx = 1\n");
  // Group "a" has only its name line, at index 1, and the [calibration] header at index 2 ends it.
  EXPECT_EQ(find_movement_group_lines(lines, "a"), (LineRange{1, 2}));
  EXPECT_EQ(find_movement_group_lines(lines, "b"), std::nullopt);
}

}  // namespace
}  // namespace station
