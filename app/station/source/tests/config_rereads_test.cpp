// Every configuration write of the station commands re-read by Python's
// tomllib: the edited key holds the requested value, every other value is
// unchanged, and only the intended lines differ. Also the write-back refusals
// the command tests do not reach: a text configuration, add_pose while the
// arm is owned, and a joint walk at speed 0.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "app/station/config/config_reader.h"
#include "app/station/config/tests/config_text.h"
#include "app/station/source/station.h"
#include "app/station/source/tests/sim_station_fixture.h"
#include "app/station/source/tests/toml_reread.h"
#include "tools/sim_arm/sim_arm.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::ConfigText;
using testing::read_text;
using testing::toml_document;

// Splits on newlines with getline, so a final newline adds no empty last element, and text with no
// newline still yields its one line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines only one side has, in order, each prefixed "-" or "+" (a plain
// longest-common-subsequence diff; the files are small).
std::vector<std::string> diff_lines(const std::string& before, const std::string& after) {
  const auto a = lines_of(before), b = lines_of(after);
  // common[i][j] is the length of the longest common subsequence of a[i..] and b[j..]. It is
  // filled backwards from the ends, so each cell reads only cells below and to its right that are
  // already filled. The extra row and column stay 0. For a = {x, y} and b = {y}: common[1][0] = 1,
  // and common[0][0] = max(1, 0) = 1.
  std::vector<std::vector<int>> common(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  // The loops count down with i-- > 0 because size_t cannot go below 0; the body sees a.size() - 1
  // down to 0.
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::vector<std::string> out;
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // Equal lines advance together and are left out of the result. Taking the match keeps the
    // common length, since common[i][j] = common[i + 1][j + 1] + 1 there.
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i, ++j;
    } else if (i < a.size() && (j == b.size() || common[i + 1][j] >= common[i][j + 1])) {
      out.push_back("-" + a[i++]);
    } else {
      out.push_back("+" + b[j++]);
    }
  }
  return out;
}

// The movement the cases edit: one group "near" with poses center and up, six counts each. Every
// case below names these and starts again from this text.
ConfigText rereads_config() {
  ConfigText text;
  text.movements =
      "[[movements]]\n"
      "name = \"near\"\n"
      "center = [4090, 2048, 0, 2048, 2048, 1200]\n"
      "up = [2048, 2000, 2048, 2048, 2048, 1200]\n";
  return text;
}

using ConfigRereads = testing::SimStation;

TEST_F(ConfigRereads, EveryWriteReadsBackWithOnlyItsValueChanged) {
  // expect turns the tomllib re-read of the untouched file into what the write should produce.
  // diff is the exact list of changed lines, so any reformatted line elsewhere fails the case.
  struct Case {
    std::string name;
    StationCommand command;
    Value args;
    std::function<void(Value&)> expect;  // the change to the document
    std::vector<std::string> diff;
  };
  // The set_axis case expects 4095, not 4090 + 50 = 4140, so the trimmed count stops at that
  // value. The nudge_to text "2,150" reads as 2150, the new up[1].
  const std::vector<Case> cases{
      {"set_axis trim", command::set_axis,
       Value{{"movement", "near"}, {"pose", "center"}, {"joint", "j1"}, {"text", "+50"}},
       [](Value& d) { d["movements"][0]["center"][0] = 4095; },
       {"-center = [4090, 2048, 0, 2048, 2048, 1200]", "+center = [4095, 2048, 0, 2048, 2048, 1200]"}},
      {"nudge_to edit", command::nudge_to,
       Value{{"movement", "near"}, {"pose", "up"}, {"joint", "j2"}, {"text", "2,150"}},
       [](Value& d) { d["movements"][0]["up"][1] = 2150; },
       {"-up = [2048, 2000, 2048, 2048, 2048, 1200]", "+up = [2048, 2150, 2048, 2048, 2048, 1200]"}},
      {"add_pose", command::add_pose, Value{{"movement", "near"}, {"pose", "tilt"}, {"from", "up"}},
       [](Value& d) { d["movements"][0]["tilt"] = Value{2048, 2000, 2048, 2048, 2048, 1200}; },
       {"+tilt = [2048, 2000, 2048, 2048, 2048, 1200]"}},
      {"delete_pose", command::delete_pose, Value{{"movement", "near"}, {"pose", "up"}},
       [](Value& d) { d["movements"][0].erase("up"); }, {"-up = [2048, 2000, 2048, 2048, 2048, 1200]"}},
      {"set_move_speed", command::set_move_speed, Value{{"speed", 250}},
       [](Value& d) {
         // A speed of 250 sets both speed keys to 250 and park_time_ms to 20000 / 250 = 80. The
         // diff shows the last two as added lines, so the starting [robot] table has neither.
         d["robot"]["move_speed"] = 250;
         d["robot"]["park_speed"] = 250;
         d["robot"]["park_time_ms"] = 80;
       },
       {"-move_speed = 300", "+move_speed = 250", "+park_speed = 250", "+park_time_ms = 80"}},
  };
  // The file the fixture's open() wrote; each case rewrites it and reads it back from here.
  const fs::path config = dir.path() / "config.kelmor.toml";
  // One station (a released one holds the port until its worker ends); each
  // case starts from the same file, re-read.
  auto station = open(rereads_config());
  ASSERT_TRUE(station);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewriting the file undoes earlier cases' edits on disk. rebuild_pose_table then makes the
    // station re-read it, so its in-memory poses match the file before the command runs.
    testing::write_text(config, rereads_config().str());
    ASSERT_TRUE(station->rebuild_pose_table());
    // before_text feeds the line diff and expected feeds the key-by-key comparison. Both come from
    // disk, so they hold exactly what the station will edit.
    const std::string before_text = read_text(config);
    Value expected = toml_document(config);
    ASSERT_TRUE(expected.is_object());
    auto reply = station->command(c.command, c.args);
    ASSERT_TRUE(reply) << reply.error().message();
    // Applying the case's change to the pre-write document and comparing whole documents checks
    // that no other key moved.
    c.expect(expected);
    EXPECT_EQ(toml_document(config), expected);
    EXPECT_EQ(diff_lines(before_text, read_text(config)), c.diff);
  }

  // A group copied whole: the new table is the source's under its name.
  testing::write_text(config, rereads_config().str());
  ASSERT_TRUE(station->rebuild_pose_table());
  Value expected = toml_document(config);
  // The expected document is the original plus a copy of movements[0], renamed far, appended as a
  // second array entry.
  ASSERT_TRUE(station->command(command::clone_movement, Value{{"source", "near"}, {"name", "far"}}));
  Value copy = expected["movements"][0];
  copy["name"] = "far";
  expected["movements"].push_back(copy);
  EXPECT_EQ(toml_document(config), expected);
}

// Opens from a [robot] table that already has all three speed keys, so the write replaces lines
// instead of adding them.
TEST_F(ConfigRereads, SetMoveSpeedRewritesTheThreeRobotLinesInPlace) {
  ConfigText text = rereads_config();
  text.robot["move_speed"] = "200";
  text.robot["park_speed"] = "200";
  text.robot["park_time_ms"] = "100";
  auto station = open(text);
  ASSERT_TRUE(station);
  const fs::path config = dir.path() / "config.kelmor.toml";
  auto reply = station->command(command::set_move_speed, Value{{"speed", 300}});
  ASSERT_TRUE(reply) << reply.error().message();
  // exact_speed 303 traces the integer time: 20000 / 300 = 66 (66.67 truncated), and 20000 / 66 =
  // 303. before is the move_speed read from the file, 200.
  EXPECT_EQ((*reply)["exact_speed"], 303);
  EXPECT_EQ((*reply)["before"], 200);
  ConfigText golden = text;
  golden.robot["move_speed"] = "300";
  golden.robot["park_speed"] = "300";
  golden.robot["park_time_ms"] = "66";
  EXPECT_EQ(read_text(config), golden.str());
  // The order of these lines follows diff_lines' tie rule: a removal is emitted before an addition
  // wherever both keep the same common length.
  EXPECT_EQ(diff_lines(text.str(), read_text(config)),
            (std::vector<std::string>{"-move_speed = 200", "+move_speed = 300", "-park_speed = 200",
                                      "-park_time_ms = 100", "+park_speed = 300", "+park_time_ms = 66"}));
  // The write leaves the previous text, unchanged, in the config path plus ".bak".
  EXPECT_EQ(read_text(config.string() + ".bak"), text.str());
  {
    // The log lives in the shared fields, so it is read under their mutex.
    std::lock_guard lock(station->shared().mutex);
    const auto& lines = station->shared().fields.log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
              "walk speed set to 300: move_speed / park_speed = 300 (sync writes the speed register directly), "
              "park_time_ms = 66 (the firmware derives speed = 20000/time_ms, about 303); backup " +
                  config.string() + ".bak"),
              lines.end());
  }

  // A [robot] table without park_time_ms gets the line at its end, before
  // the blank line that closes it.
  ConfigText missing = rereads_config();
  // Starts from a table with park_speed but no park_time_ms. The expected text is the original
  // with the new line placed right after the park_speed line.
  missing.robot["park_speed"] = "300";
  testing::write_text(config, missing.str());
  // The station re-reads the rewritten file first; without this it would write from the state left
  // by the speed write above.
  ASSERT_TRUE(station->rebuild_pose_table());
  ASSERT_TRUE(station->command(command::set_move_speed, Value{{"speed", 300}}));
  std::string inserted = missing.str();
  const std::string after_speed = "park_speed = 300\n";
  inserted.insert(inserted.find(after_speed) + after_speed.size(), "park_time_ms = 66\n");
  EXPECT_EQ(read_text(config), inserted);
  EXPECT_EQ(toml_document(config)["robot"]["park_time_ms"], 66);
}

// A configuration parsed from a string has no path (validate gets std::nullopt). The station still
// opens, but its first write-back fails with station_config.
TEST_F(ConfigRereads, ATextConfigurationHasNoFileToWrite) {
  auto raw = parse_station_config_text(rereads_config().str(), "<text>");
  ASSERT_TRUE(raw);
  auto from_text = validate_station_config(*raw, std::nullopt);
  ASSERT_TRUE(from_text);
  auto station = Station::open_config(std::move(*from_text), nullptr, sim->port_path(),
                                      {.tty_class_dir = dir.path() / "tty", .clock = clock, .console = console});
  ASSERT_TRUE(station) << station.error().message;
  auto reply = (*station)->command(command::set_axis,
                                   Value{{"movement", "near"}, {"pose", "center"}, {"joint", "j1"}, {"text", "+5"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), "station_config");
  EXPECT_EQ(reply.error().message(),
            "Failed to write config <in-memory config>: this config was not read from a file (from_toml_str); there "
            "is no file to write back to");
}

// configuration_edit_owners() yields pairs of a setter that marks one owner of the arm and the
// reason text the refusal must quote.
TEST_F(ConfigRereads, AddPoseIsRefusedWhileTheArmIsOwned) {
  auto station = open(rereads_config());
  ASSERT_TRUE(station);
  const fs::path config = dir.path() / "config.kelmor.toml";
  const std::string before = read_text(config);
  for (const auto& [set, reason] : testing::configuration_edit_owners()) {
    {
      std::lock_guard lock(station->shared().mutex);
      // Fields are reset to defaults before each setter, so only one owner is set per pass.
      station->shared().fields = StationSharedFields{};
      set(station->shared().fields);
    }
    auto added = station->command(command::add_pose, Value{{"movement", "near"}, {"pose", "tilt"}, {"from", "up"}});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code(), "arm_busy");
    EXPECT_EQ(added.error().message(), "cannot add pose right now: " + reason);
  }
  // No refusal touched the file or wrote a backup.
  EXPECT_EQ(read_text(config), before);
  EXPECT_FALSE(fs::exists(config.string() + ".bak"));
}

TEST_F(ConfigRereads, AJointWalkAtSpeedZeroSendsNothing) {
  auto station = open(rereads_config());
  ASSERT_TRUE(station);
  const JointCounts target{2043, 2092, 1195, 1250, 2000, 1200};
  {
    // The true argument marks the speed as given, so the 0 is taken literally and refused before
    // anything is sent.
    auto refused = station->move_joint("move_joint", target, Station::JointWalkMode::sync, true, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "arm_invalid_speed");
    EXPECT_EQ(refused.error().text(),
              "the joint-walk speed cannot be 0: the firmware treats 0 as **top speed**, which this station does not "
              "allow (give 1..=3400); not a single byte was sent this time");
  }
  // The simulated arm received no request at all.
  EXPECT_TRUE(sim->requests().empty());
  // Without a given speed the configured move_speed serves, and mode 2 is
  // the configured walk mode (exact here).
  auto walked = station->move_joint("move_joint", target, Station::JointWalkMode::configured, false, 0);
  ASSERT_TRUE(walked) << walked.error().text();
  EXPECT_FALSE(walked->sync);
}

}  // namespace
}  // namespace station
