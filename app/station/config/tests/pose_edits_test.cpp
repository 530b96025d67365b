/*
 * Runs the file-level edits (teaching a pose, adding and deleting poses, copying a group, changing
 * speed) against real files made by EditFixture. Each test checks the resulting bytes, the .bak
 * copy, the error kinds and texts, and that a refused edit leaves the file and directory exactly
 * as they were. Other tests cover the pose table built from a read config, the pose name rules,
 * layouts the line editor follows or refuses, the size cap, permissions and symbolic links, and
 * reloading the config after a write-back.
 */
#include "app/station/config/pose_edits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/station/config/pose_table.h"
#include "app/station/config/tests/edit_fixture.h"
#include "app/station/config/write_back.h"

namespace station {
namespace {

using testing::EditFixture;
using testing::kGroups;
using testing::kRobotAndCalibration;

// Axis 6 is 1200 to match the fixture's fixed [1200, 1200] limit, so every write passes the limit
// check.
constexpr JointCounts kEditCounts{10, 20, 30, 40, 50, 1200};

// The file lists near as up, center, b2, a1, but the table rows put builtin names first in builtin
// order (center, up), then the other names sorted (a1, b2).
TEST(PoseTable, RowsFollowBuiltinOrderThenNames) {
  EditFixture file;
  auto config = read_station_config(file.path());
  ASSERT_TRUE(config.has_value()) << config.error().text();
  const StationPoses table = build_pose_table(*config);
  std::vector<std::string> labels;
  for (const PoseRow& row : table.rows) labels.push_back(row.movement + "." + row.pose);
  EXPECT_EQ(labels, (std::vector<std::string>{"near.center", "near.up", "near.a1", "near.b2", "far.left"}));
  EXPECT_TRUE(table.problems.empty());
  EXPECT_EQ(table.move_speed, 300);
  EXPECT_EQ(table.park_speed, 300);
  EXPECT_EQ(table.park_time_ms, 800);
  // 25 = 20000 / 800, the same rule speed edits use to derive park_time_ms from a speed.
  EXPECT_EQ(table.park_speed_equivalent, 25);
}

TEST(PoseTable, GroupProblems) {
  // An empty list gives a single problem. A name of only whitespace counts as empty, and a
  // duplicate is reported once with its count. The empty-name problem comes first even though the
  // blank name is third in the input.
  EXPECT_EQ(check_movement_groups({}), std::vector<std::string>{"the config has no movement group at all"});
  EXPECT_EQ(check_movement_groups({{"near", {}}, {"near", {}}, {" \t", {}}, {"far", {}}}),
            (std::vector<std::string>{"a movement group has an empty name", "movement near appears 2 times"}));
}

TEST(PoseNames, RefusedBeforeTheFileIsRead) {
  // Refused names: 33 characters, a leading underscore, an uppercase letter, a builtin name, the
  // reserved words name and coords, the empty string, and names with a space or a dot.
  const std::string refused[] = {std::string(33, 'a'), "_x", "Abc", "left", "center", "name", "coords", "", "a b",
                                 "a.b"};
  for (const std::string& name : refused) {
    EXPECT_FALSE(valid_pose_name(name)) << name;
    // The path does not exist, so getting the name error and not a read error shows the name is
    // checked first.
    auto result = add_pose_key("/nonexistent/config.toml", "near", name, kEditCounts);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(),
              "Pose name \"" + name +
                  "\" is invalid: use only ASCII lowercase letters, digits, `_`, and `-` (at most 32 characters, and "
                  "not the 5 built-in names center/up/down/left/right). The name is written directly as a key in the "
                  "config");
  }
  for (const char* name : {"a", "0", "a1-b_c", "home"}) EXPECT_TRUE(valid_pose_name(name)) << name;
  // 32 characters is the largest accepted length.
  EXPECT_TRUE(valid_pose_name(std::string(32, 'z')));
}

TEST(AddPose, InsertsIntoTheGroupAndRefusesAnExistingPose) {
  EditFixture file;
  ASSERT_TRUE(add_pose_key(file.path(), "far", "c3", kEditCounts).has_value());
  // far is the last group, so the new key is appended at the end of the file. The .bak file holds
  // the text as it was before this edit.
  EXPECT_EQ(file.text(), kRobotAndCalibration + kGroups + "c3 = [10, 20, 30, 40, 50, 1200]\n");
  EXPECT_EQ(movement_pose_counts(file.raw().movements, "far", "c3"), kEditCounts);
  EXPECT_EQ(testing::read_text(file.path().native() + ".bak"), kRobotAndCalibration + kGroups);

  auto exists = add_pose_key(file.path(), "near", "a1", kEditCounts);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().text(),
            "movement near already has pose a1; to change it, edit that cell directly, or choose another name to save "
            "a new one");
  auto missing = add_pose_key(file.path(), "nowhere", "a1", kEditCounts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "movement nowhere not found in config file " + file.path().string());
  // Axes are numbered from 1, so the fourth value, 4096, is reported as axis 4 and is one past the
  // 0..4095 range.
  auto too_large = add_pose_key(file.path(), "far", "c4", JointCounts{1, 2, 3, 4096, 5, 6});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().text(), "movement far.c4 is not 6 joint counts: axis 4 = 4096 is outside 0..=4095");
}

TEST(AddPose, ReplacesAKeyWhoseValueIsNoPose) {
  // x9 has only five values, so it is not a pose and add_pose_key replaces its line instead of
  // refusing the add.
  EditFixture file(kRobotAndCalibration + "[[movements]]\nname = \"near\"\nup = [1, 2, 3, 4, 5, 6]\nx9 = [1, 2, 3, 4, 5]\n");
  ASSERT_TRUE(add_pose_key(file.path(), "near", "x9", kEditCounts).has_value());
  EXPECT_EQ(file.text(), kRobotAndCalibration +
                             "[[movements]]\nname = \"near\"\nup = [1, 2, 3, 4, 5, 6]\nx9 = [10, 20, 30, 40, 50, 1200]\n");
}

TEST(AddPose, LastGroupBeforeACalibrationTableKeepsBoth) {
  // Places [calibration] after the groups. The new far key is named spacing_mm, like a calibration
  // key, and both must keep their own values.
  EditFixture file(kRobotAndCalibration.substr(0, kRobotAndCalibration.find("[calibration]")) + kGroups +
                   "\n[calibration]\npattern = \"8x6\"\nspacing_mm = 25.0\nmin_pairs = 8\nmin_pitch_px = 12.0\n"
                   "expect_baseline_mm = 50.0\nbaseline_tolerance_mm = 2.0\n");
  ASSERT_TRUE(add_pose_key(file.path(), "far", "spacing_mm", kEditCounts).has_value());
  const RawStationConfig raw = file.raw();
  EXPECT_EQ(movement_pose_counts(raw.movements, "far", "spacing_mm"), kEditCounts);
  EXPECT_EQ(raw.calibration->spacing_mm, 25.0);
  EXPECT_TRUE(read_station_config(file.path()).has_value());
}

TEST(AddPose, AMultiLineValueIsRefusedAndTheFileKept) {
  const std::string text = kRobotAndCalibration + "[[movements]]\nname = \"near\"\nup = [1, 2, 3,\n  4, 5, 6]\n";
  EditFixture file(text);
  auto result = write_movement_pose(file.path(), "near", "up", kEditCounts);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Failed to write config " + file.path().string() +
                                       ": movement near.up spans lines 16 to 17 of the file, and a one-line edit "
                                       "would corrupt it; write the value on one line, or edit it by hand");
  EXPECT_EQ(file.text(), text);
  EXPECT_EQ(file.entries(), std::vector<std::string>{"config.kelmor.toml"});
}

TEST(AddPose, AnEditThatWouldChangeAnotherValueIsRefused) {
  // The first line that looks like the key sits inside a multi-line string.
  const std::string text = kRobotAndCalibration +
                           "[[movements]]\nname = \"near\"\nnote = \"\"\"\nfar = [0, 0, 0, 0, 0, 0]\n\"\"\"\n"
                           "up = [1, 2, 3, 4, 5, 6]\n";
  EditFixture file(text);
  auto result = write_movement_pose(file.path(), "near", "far", kEditCounts);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Failed to write config " + file.path().string() +
                                       ": the edit could not be placed in this file's layout, so the file was left "
                                       "unchanged (the new text would not read as intended at `movements[0].far`); "
                                       "make this change by hand");
  EXPECT_EQ(file.text(), text);
}

TEST(DeletePose, RemovesTheLineButNeverTheLastPose) {
  EditFixture file;
  ASSERT_TRUE(delete_pose_key(file.path(), "near", "b2").has_value());
  std::string expected = kRobotAndCalibration + kGroups;
  // Only the b2 line of near goes. The b2 name does not occur earlier, so find locates it.
  expected.erase(expected.find("b2 = "), std::string("b2 = [1, 2, 3, 4, 5, 1200]\n").size());
  EXPECT_EQ(file.text(), expected);

  // far has only left, so deleting it is refused with the message explaining why an empty group is
  // not allowed.
  auto last = delete_pose_key(file.path(), "far", "left");
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().text(),
            "This is the last pose \"left\" in far: deleting it leaves an empty group. An empty group can be written "
            "and read back, but a group with no poses **draws no row at all** on the page, so you would get a block "
            "that is invisible and cannot be deleted. To make room, add a cell to this group first, or replace the "
            "whole group");
  auto absent = delete_pose_key(file.path(), "near", "zz");
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().is<config_error::PoseWithoutCounts>());
}

TEST(DeletePose, AnArrayThatIsNoPoseStillCountsAsAPose) {
  // odd is an array but not six counts. It still counts as a remaining pose, so deleting up is
  // allowed.
  EditFixture file(kRobotAndCalibration + "[[movements]]\nname = \"near\"\nup = [1, 2, 3, 4, 5, 6]\nodd = [\"x\"]\n");
  ASSERT_TRUE(delete_pose_key(file.path(), "near", "up").has_value());
  EXPECT_EQ(file.text(), kRobotAndCalibration + "[[movements]]\nname = \"near\"\nodd = [\"x\"]\n");
}

TEST(CopyGroup, NamesAndRefusals) {
  EditFixture file;
  // The copy is appended after a blank line. Its poses come in table order (center, up, then a1,
  // b2), not the source's file order.
  auto copied = append_movement_group(file.path(), "near", std::nullopt);
  ASSERT_TRUE(copied.has_value()) << copied.error().text();
  EXPECT_EQ(*copied, "near-2");
  EXPECT_EQ(file.text(), kRobotAndCalibration + kGroups +
                             "\n[[movements]]\nname = \"near-2\"\n"
                             "center = [2048, 2048, 2048, 2048, 2048, 1200]\n"
                             "up = [2048, 2000, 2048, 2048, 2048, 1200]\n"
                             "a1 = [6, 5, 4, 3, 2, 1200]\nb2 = [1, 2, 3, 4, 5, 1200]\n");
  // A name of only spaces falls back to a generated one, which skips near-2 because that group now
  // exists. A given name is trimmed, so " new one " becomes "new one".
  EXPECT_EQ(append_movement_group(file.path(), "near", "  ").value_or("?"), "near-3");
  EXPECT_EQ(append_movement_group(file.path(), "far", " new one ").value_or("?"), "new one");

  auto taken = append_movement_group(file.path(), "near", "far");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text(),
            "The config already has movement far; a new group must use another name (the page suggests `<source "
            "group name>-2` automatically)");
  // Quotes, backslashes, line breaks and control characters are refused; the last name would
  // otherwise write a move_speed line into the file.
  for (const char* unsafe : {"a\"b", "a\\b", "a\nb", "a\x7f", "x\"\nmove_speed = 3400\n"}) {
    auto refused = append_movement_group(file.path(), "near", unsafe);
    ASSERT_FALSE(refused.has_value()) << unsafe;
    EXPECT_TRUE(refused.error().is<config_error::UnsafeGroupName>()) << unsafe;
  }
  auto unknown = append_movement_group(file.path(), "nowhere", std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().is<config_error::MovementNotFound>());
  // None of the refused copies may have left the file unreadable.
  EXPECT_TRUE(read_station_config(file.path()).has_value());
}

TEST(CopyGroup, SourcesThatCannotBeCopied) {
  // Bad is uppercase, so it is not a pose bare key and the group counts as empty. The other cases
  // stop at the first key that is not six integers from 0 to 4095, and each error names that key.
  const std::pair<std::string, std::string> cases[] = {
      {"Bad = [1, 2, 3, 4, 5, 6]\n",
       "movement src has no pose bare key at all (empty group): copying it would produce a block that is "
       "**invisible and cannot be deleted** (the page renders by row, and with no row there is no cell to click). "
       "Teach at least one cell in this group first, or copy a different group"},
      {"up = [1, 2, 3, 4, 5, 6]\nspeed = 5\n",
       "movement src.speed is not 6 joint counts: every item must be an integer count"},
      {"home = [1, 2.5, 3, 4, 5, 6]\n", "movement src.home is not 6 joint counts: every item must be an integer count"},
      {"up = [1, 2, 3, 4, 5]\n", "movement src.up is not 6 joint counts: expected 6 values (axes 1..6), got 5"},
      {"up = [1, 2, 3, 4, 5, -1]\n", "movement src.up is not 6 joint counts: axis 6 = -1 is outside 0..=4095"},
  };
  for (const auto& [body, text] : cases) {
    const std::string file_text = kRobotAndCalibration + "[[movements]]\nname = \"src\"\n" + body;
    EditFixture file(file_text);
    auto result = append_movement_group(file.path(), "src", std::nullopt);
    ASSERT_FALSE(result.has_value()) << body;
    EXPECT_EQ(result.error().text(), text);
    EXPECT_EQ(file.text(), file_text);
  }
  // Tries -2, then -3 and so on, taking the first name not already used.
  EXPECT_EQ(free_group_name("far", {"far", "far-2"}), "far-3");
}

TEST(SpeedChange, ClampsWritesOnceAndSkipsWhenUnchanged) {
  EditFixture file;
  // 5000 is clamped to 3400, and park_time_ms is 20000 / 3400 = 5 by integer division.
  auto change = apply_speed_change(file.path(), 5000);
  ASSERT_TRUE(change.has_value()) << change.error().text();
  EXPECT_EQ(change->speed, 3400);
  EXPECT_EQ(change->park_time_ms, 5);
  EXPECT_TRUE(change->clamped);
  EXPECT_EQ(change->previous_move_speed, 300);
  EXPECT_EQ(change->backup, file.path().native() + ".bak");
  std::string expected = kRobotAndCalibration + kGroups;
  // 17 is the length of "move_speed = 300\n". move_speed is the last [robot] key, so the value is
  // replaced in place and park_speed and park_time_ms are inserted right after it.
  expected.replace(expected.find("move_speed = 300\n"), 17,
                   "move_speed = 3400\npark_speed = 3400\npark_time_ms = 5\n");
  EXPECT_EQ(file.text(), expected);

  // Removes the backup so the next check can see whether a second write creates one.
  ASSERT_EQ(::unlink((file.path().native() + ".bak").c_str()), 0);
  // The speed is already 3400, so nothing is written: no backup, no clamping, and no new file in
  // the directory.
  auto again = apply_speed_change(file.path(), 3400);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->backup.has_value());
  EXPECT_FALSE(again->clamped);
  EXPECT_EQ(file.entries(), std::vector<std::string>{"config.kelmor.toml"});

  // A speed of zero is refused with MoveSpeedZero, not clamped.
  auto zero = apply_speed_change(file.path(), 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_TRUE(zero.error().is<config_error::MoveSpeedZero>());
}

// Valid layouts the line editor must follow: a header with a comment, and
// joint_limits one pair per line (lines that begin with "[") at the end of
// [robot] or between its keys.
TEST(SpeedChange, EditsValidLayoutsThatReadBackAsIntended) {
  const std::string robot_tail =
      "\n[calibration]\npattern = \"8x6\"\nspacing_mm = 25.0\nmin_pairs = 8\nmin_pitch_px = 12.0\n"
      "expect_baseline_mm = 50.0\nbaseline_tolerance_mm = 2.0\n" +
      kGroups;
  const std::string park = "park_counts = [2043, 2092, 1195, 1250, 2000, 1200]\n";
  const std::string limits_per_line =
      "joint_limits = [\n  [0, 4095],\n  [0, 4095],\n  [0, 4095],\n  [0, 4095],\n  [0, 4095],\n"
      "  [1200, 1200],\n]\n";
  const std::string limits_closed_on_last_pair =
      "joint_limits = [\n  [0, 4095], [0, 4095], [0, 4095],\n  [0, 4095], [0, 4095],\n  [1200, 1200]]  # axis 6\n";
  const std::string inline_limits = "joint_limits = [[0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [1200, 1200]]\n";
  // The expected keys for 1000: park_time_ms = 20000 / 1000 = 20.
  const std::string written = "move_speed = 1000\npark_speed = 1000\npark_time_ms = 20\n";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // When joint_limits spans several lines at the end of [robot] or between its keys, the new keys
  // must go after its closing bracket, never inside the array.
  const Case cases[] = {
      {"header with a comment", "[robot] # the arm\n" + park + inline_limits + "move_speed = 300\n",
       "[robot] # the arm\n" + park + inline_limits + written},
      {"header with spaces", "[ robot ]\n" + park + inline_limits + "move_speed = 300\n",
       "[ robot ]\n" + park + inline_limits + written},
      {"limits per line last", "[robot]\n" + park + "move_speed = 300\n" + limits_per_line,
       "[robot]\n" + park + "move_speed = 1000\n" + limits_per_line + "park_speed = 1000\npark_time_ms = 20\n"},
      {"limits closed on the last pair", "[robot]\n" + park + "move_speed = 300\n" + limits_closed_on_last_pair,
       "[robot]\n" + park + "move_speed = 1000\n" + limits_closed_on_last_pair +
           "park_speed = 1000\npark_time_ms = 20\n"},
      {"limits per line between keys", "[robot]\n" + limits_per_line + "move_speed = 300\n" + park,
       "[robot]\n" + limits_per_line + "move_speed = 1000\n" + park + "park_speed = 1000\npark_time_ms = 20\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditFixture file(c.before + robot_tail);
    ASSERT_TRUE(read_station_config(file.path()).has_value()) << "the case starts from a valid file";
    auto change = apply_speed_change(file.path(), 1000);
    ASSERT_TRUE(change.has_value()) << change.error().text();
    EXPECT_EQ(file.text(), c.after + robot_tail);
    auto reread = read_station_config(file.path());
    ASSERT_TRUE(reread.has_value()) << reread.error().text();
    EXPECT_EQ(reread->move_speed, 1000);
    EXPECT_EQ(reread->park_time_ms, 20);
    // Axis 6's lower limit is still 1200, so the joint_limits array was not split or altered by
    // the inserted lines.
    EXPECT_EQ(reread->joint_limits[5].low, 1200);
  }
}

// A quoted key is valid TOML the line rules do not follow: the edit would
// add a second move_speed. The file stays and the message says why.
TEST(SpeedChange, ALayoutTheEditorCannotFollowIsLeftAndSaidSo) {
  std::string text = kRobotAndCalibration + kGroups;
  // 16 is the length of "move_speed = 300". The quoted key does not match the bare key, so the
  // edit would add a second move_speed and the new text would no longer parse.
  text.replace(text.find("move_speed = 300"), 16, "\"move_speed\" = 300");
  EditFixture file(text);
  ASSERT_TRUE(read_station_config(file.path()).has_value());
  auto change = apply_speed_change(file.path(), 1000);
  ASSERT_FALSE(change.has_value());
  const std::string message = change.error().text();
  EXPECT_TRUE(message.starts_with("Failed to write config " + file.path().string() +
                                  ": the edit could not be placed in this file's layout, so the file was left "
                                  "unchanged (the edited text would not read back as TOML: "))
      << message;
  EXPECT_TRUE(message.ends_with("); make this change by hand")) << message;
  // The message gives the parse failure as the reason, in its own words, instead of calling the
  // original file invalid.
  EXPECT_EQ(message.find("is not valid TOML"), std::string::npos) << message;
  EXPECT_EQ(file.text(), text);
  EXPECT_EQ(file.entries(), std::vector<std::string>{"config.kelmor.toml"});
}

// The search restarts after the inserted text, so a replacement that contains from is not replaced
// again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The edits of the station, one after the other.
void edit_every_way(const std::filesystem::path& path) {
  // The order matters: each edit runs on the file the previous one left, and the result is
  // compared with the plain file after the same steps.
  auto cell = write_movement_pose(path, "near", "up", kEditCounts);
  ASSERT_TRUE(cell.has_value()) << cell.error().text();
  auto added = add_pose_key(path, "far", "c3", kEditCounts);
  ASSERT_TRUE(added.has_value()) << added.error().text();
  auto deleted = delete_pose_key(path, "near", "b2");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().text();
  auto speed = apply_speed_change(path, 1000);
  ASSERT_TRUE(speed.has_value()) << speed.error().text();
}

// A header or a group's name spelled another way the reader takes as the
// same: every edit changes exactly what it changes in the plain file.
TEST(EditLayouts, SpellingsTheReaderAcceptsAreEditedInPlace) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> respell;  // every `first` becomes `second`
  };
  const Case cases[] = {
      {"literal group names", {{"name = \"near\"", "name = 'near'"}, {"name = \"far\"", "name='far'  # far"}}},
      {"quoted key and escapes in a name", {{"name = \"near\"", "\"name\"\t=\t\"n\\u0065ar\""}}},
      {"multi-line string on one line", {{"name = \"far\"", "name = '''far'''"}}},
      {"quoted group headers", {{"[[movements]]", "[[ \"movements\" ]]"}}},
      {"literal group headers with a comment", {{"[[movements]]", "[['movements']]  # a distance"}}},
      {"quoted robot header", {{"[robot]", "[\"robot\"]"}}},
      {"literal robot header with tabs and a comment", {{"[robot]", "[\t'robot' ] # the arm"}}},
  };
  // The plain fixture, edited once, is the reference each respelled file must match.
  EditFixture plain;
  edit_every_way(plain.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto respelled = [&](std::string text) {
      for (const auto& [from, to] : c.respell) text = replace_all(std::move(text), from, to);
      return text;
    };
    const std::string before = respelled(kRobotAndCalibration + kGroups);
    // Guards each case: the respelling must actually change the text.
    ASSERT_NE(before, kRobotAndCalibration + kGroups);
    EditFixture file(before);
    ASSERT_TRUE(read_station_config(file.path()).has_value()) << "the reader takes this layout";
    edit_every_way(file.path());
    // Applying the same respelling to the edited plain text gives the expected bytes, so every
    // edit must leave the respelled headers and names exactly as they were.
    EXPECT_EQ(file.text(), respelled(plain.text()));
  }
}

template <class T>
std::optional<StationConfigError> error_of(std::expected<T, StationConfigError> result) {
  if (result) return std::nullopt;
  return std::move(result).error();
}

// Layouts the reader accepts but one line cannot be placed in: the file
// stays as it was and the answer says so, not that something is missing.
TEST(EditLayouts, LayoutsNoLineCanBePlacedInAreLeftAndSaidSo) {
  const std::string calibration_and_groups =
      kRobotAndCalibration.substr(kRobotAndCalibration.find("[calibration]")) + kGroups;
  const std::string park = "[2043, 2092, 1195, 1250, 2000, 1200]";
  const std::string limits = "[[0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [1200, 1200]]";
  const std::string robot_detail =
      "[robot] is written as dotted keys or an inline table, not under a [robot] header line";
  const std::string near_detail =
      "movement near is not a [[movements]] table with its name on a line of its own (an inline table, or a name "
      "over several lines)";
  const std::string inline_groups =
      "movements = [{ name = \"near\", up = [2048, 2000, 2048, 2048, 2048, 1200], b2 = [1, 2, 3, 4, 5, 1200] },\n"
      "             { name = \"far\", left = [100, 100, 100, 100, 100, 1200] }]\n";
  using Edit = std::function<std::optional<StationConfigError>(const std::filesystem::path&)>;
  const Edit speed = [](const auto& path) { return error_of(apply_speed_change(path, 1000)); };
  const Edit cell = [](const auto& path) { return error_of(write_movement_pose(path, "near", "up", kEditCounts)); };
  const Edit add = [](const auto& path) { return error_of(add_pose_key(path, "near", "c3", kEditCounts)); };
  const Edit remove = [](const auto& path) { return error_of(delete_pose_key(path, "near", "b2")); };
  struct Case {
    const char* name;
    std::string text;
    Edit edit;
    std::string detail;
  };
  // Every case is a file the reader accepts, but the group or [robot] is not written as a header
  // followed by key lines, or the pose key is quoted. The edit must be refused with the detail
  // given for that case.
  const Case cases[] = {
      {"dotted robot keys",
       "robot.park_counts = " + park + "\nrobot.joint_limits = " + limits + "\nrobot.move_speed = 300\n\n" +
           calibration_and_groups,
       speed, robot_detail},
      {"inline robot table",
       "robot = { park_counts = " + park + ", joint_limits = " + limits + ", move_speed = 300 }\n\n" +
           calibration_and_groups,
       speed, robot_detail},
      {"inline groups, cell", inline_groups + kRobotAndCalibration, cell, near_detail},
      {"inline groups, add", inline_groups + kRobotAndCalibration, add, near_detail},
      {"inline groups, delete", inline_groups + kRobotAndCalibration, remove, near_detail},
      {"name over two lines",
       kRobotAndCalibration + replace_all(kGroups, "name = \"near\"", "name = \"\"\"\nnear\"\"\""), cell,
       near_detail},
      {"quoted pose key", kRobotAndCalibration + replace_all(kGroups, "b2 = ", "\"b2\" = "), remove,
       "pose near.b2 is not written as a bare key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditFixture file(c.text);
    ASSERT_TRUE(read_station_config(file.path()).has_value()) << "the reader takes this layout";
    const std::optional<StationConfigError> error = c.edit(file.path());
    ASSERT_TRUE(error.has_value());
    // The refusal is a WriteFailed error, and its text wraps the case's detail in the fixed
    // opening and closing phrases.
    EXPECT_TRUE(error->is<config_error::WriteFailed>());
    EXPECT_EQ(error->text(), "Failed to write config " + file.path().string() +
                                 ": the edit could not be placed in this file's layout, so the file was left "
                                 "unchanged (" +
                                 c.detail + "); make this change by hand");
    EXPECT_EQ(file.text(), c.text);
    EXPECT_EQ(file.entries(), std::vector<std::string>{"config.kelmor.toml"});
  }
}

TEST(WriteBack, InMemoryConfigurationHasNoFile) {
  // The name "<in-memory config>" stands where a path would, and the config is validated with no
  // path, so there is no file to write back to.
  auto raw = parse_station_config_text(kRobotAndCalibration + kGroups, "<in-memory config>");
  ASSERT_TRUE(raw.has_value());
  auto config = validate_station_config(*raw, std::nullopt);
  ASSERT_TRUE(config.has_value());
  auto path = writable_config_path(*config);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().text(),
            "Failed to write config <in-memory config>: this config was not read from a file (from_toml_str); there "
            "is no file to write back to");
  // Without a file there is nothing to re-read: no config comes back, and the failure line goes to
  // the station log together with the path error.
  const ConfigReload reload = reload_config_after_write_back(*config, false);
  EXPECT_FALSE(reload.config.has_value());
  EXPECT_EQ(reload.log, ConfigReload::Log::station);
  EXPECT_EQ(reload.line, "reloading the config after the write-back failed: " + path.error().text() +
                             "; the snapshot still shows the config read last time");
}

TEST(WriteBack, ReloadReadsTheNewFileUnlessCalibrationOwnsTheArm) {
  EditFixture file;
  auto config = read_station_config(file.path());
  ASSERT_TRUE(config.has_value());
  ASSERT_TRUE(apply_speed_change(file.path(), 1000).has_value());

  // true means calibration owns the arm: nothing is re-read and nothing is logged, even though the
  // file has changed.
  const ConfigReload during_run = reload_config_after_write_back(*config, true);
  EXPECT_FALSE(during_run.config.has_value());
  EXPECT_EQ(during_run.log, ConfigReload::Log::none);

  const ConfigReload reload = reload_config_after_write_back(*config, false);
  ASSERT_TRUE(reload.config.has_value());
  EXPECT_EQ(reload.config->move_speed, 1000);
  EXPECT_EQ(reload.log, ConfigReload::Log::shared);
  EXPECT_EQ(reload.line, "re-read the config: " + file.path().string());

  // A broken file makes the reload fail, and the station log line carries the reader's error.
  file.set_text("[robot\n");
  const ConfigReload broken = reload_config_after_write_back(*config, false);
  EXPECT_FALSE(broken.config.has_value());
  EXPECT_EQ(broken.log, ConfigReload::Log::station);
  EXPECT_TRUE(broken.line.starts_with("reloading the config after the write-back failed: Config file ")) << broken.line;
}

// An edit must leave a file the reader accepts: one that would grow past
// the reader's size cap is refused and the file stays as it was.
TEST(WriteBack, AnEditPastTheSizeCapIsRefusedAndTheFileKept) {
  const std::string base = kRobotAndCalibration + kGroups;
  // The padding comment is cap - base - 5 bytes, so the file starts 5 bytes under the 1048576-byte
  // cap. The 32-byte c3 line would push it past, so the edit is refused before any backup is made.
  const std::string padding = "# " + std::string(kMaxConfigBytes - base.size() - 8, 'x') + "\n";
  EditFixture file(padding + base);
  ASSERT_LE(file.text().size(), kMaxConfigBytes);
  ASSERT_TRUE(read_station_config(file.path()).has_value());
  auto added = add_pose_key(file.path(), "far", "c3", kEditCounts);
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().is<config_error::WriteFailed>()) << added.error().text();
  EXPECT_NE(added.error().text().find("more than the 1048576 bytes"), std::string::npos) << added.error().text();
  EXPECT_EQ(file.text(), padding + base);
  EXPECT_FALSE(std::filesystem::exists(file.path().string() + ".bak"));
}

TEST(WriteBack, KeepsPermissionsAndReplacesASymbolicLink) {
  EditFixture file;
  // The mode is narrowed before the edit, and both the rewritten file and its .bak copy must keep
  // 0600.
  ASSERT_EQ(::chmod(file.path().c_str(), 0600), 0);
  ASSERT_TRUE(add_pose_key(file.path(), "far", "c3", kEditCounts).has_value());
  struct stat st;
  ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((file.path().native() + ".bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::filesystem::path target = file.dir() / "real.toml";
  const std::string original = file.text();
  // The config path becomes a symbolic link to real.toml. After the edit the path is a regular
  // file holding the new text, while the link's target and the backup keep the original.
  std::filesystem::rename(file.path(), target);
  std::filesystem::create_symlink(target, file.path());
  ASSERT_TRUE(add_pose_key(file.path(), "far", "c4", kEditCounts).has_value());
  EXPECT_EQ(testing::read_text(file.path().native() + ".bak"), original);
  EXPECT_FALSE(std::filesystem::is_symlink(file.path()));
  EXPECT_EQ(testing::read_text(target), original);
  EXPECT_EQ(movement_pose_counts(file.raw().movements, "far", "c4"), kEditCounts);
}

}  // namespace
}  // namespace station
