// The pose-cell commands on the simulated arm: writing one cell, the walk
// queue, walking to a cell, and adding a pose copied from another cell.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include <fmt/format.h>

#include "app/station/config/tests/config_text.h"
#include "app/station/poses/walk_queue.h"
#include "app/station/source/station.h"
#include "app/station/source/tests/sim_station_fixture.h"
#include "tools/sim_arm/sim_arm.h"

namespace station {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::ConfigText;
using testing::read_text;
using testing::write_text;

// Replaces the default movements text with one movement, near, that gives counts to center and up
// only. Center's j1 sits at 4090, five below the 4095 top, so a positive trim on it can clamp.
ConfigText cell_config() {
  ConfigText text;
  text.movements =
      "[[movements]]\n"
      "name = \"near\"\n"
      "center = [4090, 2048, 0, 2048, 2048, 1200]\n"
      "up = [2048, 2000, 2048, 2048, 2048, 1200]\n";
  return text;
}

// The lines of `after` that differ from `before`, which must have as many.
std::vector<std::string> changed_lines(const std::string& before, const std::string& after) {
  // Both texts are split with getline, so a trailing newline adds no empty last line. Any
  // differing lines are taken from after, in order.
  std::vector<std::string> a, b, out;
  std::istringstream in_a(before), in_b(after);
  for (std::string line; std::getline(in_a, line);) a.push_back(line);
  for (std::string line; std::getline(in_b, line);) b.push_back(line);
  // Returns one marker entry rather than failing here. A comparison against a one-line vector then
  // shows a readable value when an edit added or removed lines.
  if (a.size() != b.size()) return {"<line count changed>"};
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) out.push_back(b[i]);
  }
  return out;
}

using testing::shared_log;

using PoseCells = testing::SimStation;

// Each case rewrites the config file, sends set_axis to near.center, then checks one of two
// things. Either the compact reply and the single changed line match, or the error message matches
// and the file is untouched.
TEST_F(PoseCells, SetAxisWritesOneCell) {
  struct Case {
    std::string joint;
    std::string text;
    std::string reply;  // the compact JSON, or the error message
    std::string line;   // the one changed line, empty when nothing is written
  };
  // Prefix shared by every input parse error below; not_count is the tail placed after the quoted
  // rejected text.
  const std::string input_error = "Invalid coordinate cell input: ";
  const std::string not_count =
      " is not an integer count (e.g. 2150): enter an integer count (e.g. 2150); a leading + or - means a trim on the "
      "current count (e.g. +50)";
  const std::string zero = input_error + "+0 / -0 changes nothing; enter a non-zero trim amount";
  // Builds the expected success reply with keys in the order dump_compact produces. Delta is after
  // minus before: for "+50" on j1 it is 4095 - 4090 = 5, while requested stays 4140.
  auto ok = [](std::string joint, int before, int after, int requested, bool clamped) {
    return fmt::format(R"({{"after":{},"before":{},"changed":true,"clamped":{},"delta":{},"joint":"{}",)"
                       R"("reloaded":true,"requested":{}}})",
                       after, before, clamped, after - before, joint, requested);
  };
  // Traced numbers: "+50" on j1 asks 4090 + 50 = 4140, above 4095, so after is 4095 and clamped is
  // true. "999999" clamps the same way, yet "1234567" is refused as out of range. " 2,150 " shows
  // that surrounding spaces and a comma inside the digits are accepted. "+0" and "-000" are
  // refused as zero trims. Uppercase J1 and the axes j0 and j7 are unknown.
  const std::vector<Case> cases{
      {"j1", "+50", ok("j1", 4090, 4095, 4140, true), "center = [4095, 2048, 0, 2048, 2048, 1200]"},
      {"j2", " 2,150 ", ok("j2", 2048, 2150, 2150, false), "center = [4090, 2150, 0, 2048, 2048, 1200]"},
      {"j2", "2\xEF\xBC\x8C" "150", ok("j2", 2048, 2150, 2150, false), "center = [4090, 2150, 0, 2048, 2048, 1200]"},
      {"j2", "\xEF\xBC\x8B" "50", ok("j2", 2048, 2098, 2098, false), "center = [4090, 2098, 0, 2048, 2048, 1200]"},
      {"j2", "\xEF\xBC\x8D" "48", ok("j2", 2048, 2000, 2000, false), "center = [4090, 2000, 0, 2048, 2048, 1200]"},
      {"j2", "999999", ok("j2", 2048, 4095, 999999, true), "center = [4090, 4095, 0, 2048, 2048, 1200]"},
      // The hand-edited limits fail the re-read: written, not reloaded.
      {"j4", "4000", std::regex_replace(ok("j4", 2048, 4000, 4000, false), std::regex("reloaded\":true"), "reloaded\":false"),
       "center = [4090, 2048, 0, 4000, 2048, 1200]"},
      {"j6", "1300", ok("j6", 1200, 1200, 1300, true).replace(0, 0, ""), ""},
      {"j2", "\xEF\xBC\x92\xEF\xBC\x91", input_error + "\"\xEF\xBC\x92\xEF\xBC\x91\"" + not_count, ""},
      {"j2", "abc", input_error + "\"abc\"" + not_count, ""},
      {"j2", "+", input_error + "\"+\"" + not_count, ""},
      {"j2", "1234567", input_error + "Joint 2: \"1234567\" is out of range (0..4095, unit counts)", ""},
      {"j2", "+0", zero, ""},
      {"j2", "-000", zero, ""},
      {"j2", "  ", input_error + "Joint 2: enter an integer count (e.g. 2150), or a signed value to trim the current "
                                 "count (e.g. +50)", ""},
      {"j0", "1", "Unknown joint axis 'j0'; expected j1 / j2 / j3 / j4 / j5 / j6", ""},
      {"J1", "1", "Unknown joint axis 'J1'; expected j1 / j2 / j3 / j4 / j5 / j6", ""},
      {"j7", "1", "Unknown joint axis 'j7'; expected j1 / j2 / j3 / j4 / j5 / j6", ""},
  };
  // The station is opened once, and each case then rewrites the file beneath it. Every case
  // therefore starts from the cell_config counts, and the command works from the file on disk.
  const ConfigText text = cell_config();
  auto station = open(text);
  ASSERT_TRUE(station);
  const fs::path config = dir.path() / "config.kelmor.toml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.joint + " " + c.text);
    // A limit pair hand-edited to low above high counts as 0..4095.
    ConfigText file = text;
    // Only the j4 case carries the hand-edited limits. The 4000 write still lands, but the re-read
    // that follows rejects this limits text, so that reply says reloaded false.
    if (c.joint == "j4") {
      file.robot["joint_limits"] = "[[0, 4095], [0, 4095], [0, 4095], [3000, 100], [0, 4095], [1200, 1200]]";
    }
    write_text(config, file.str());
    auto reply = station->command(command::set_axis,
                                  Value{{"movement", "near"}, {"pose", "center"}, {"joint", c.joint}, {"text", c.text}});
    // Read right after the command, so both branches below compare what is on disk.
    const std::string after = read_text(config);
    // The expected string tells the outcomes apart: success replies are JSON and start with a
    // brace, while the messages never do.
    if (c.reply.starts_with("{")) {
      ASSERT_TRUE(reply) << reply.error().message();
      // j6 skips the exact-JSON and changed-line checks: 1300 clamps back to 1200, the value it
      // already holds.
      if (c.joint == "j6") {
        // Clamped back onto the value it holds: nothing to write.
        EXPECT_EQ((*reply)["changed"], false);
        EXPECT_EQ((*reply)["clamped"], true);
        // text.str() equals file.str() outside the j4 case, so this proves the file is
        // byte-identical.
        EXPECT_EQ(after, text.str());
        continue;
      }
      EXPECT_EQ(base::json::dump_compact(*reply), c.reply);
      // Exactly one line differs, the center line, so the edit rewrites that cell alone and keeps
      // the rest of the file as written.
      EXPECT_EQ(changed_lines(file.str(), after), std::vector<std::string>{c.line});
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), c.reply);
      // Every refused input leaves the file exactly as written for that case.
      EXPECT_EQ(after, file.str());
    }
  }
  // The j4 write is the last case that writes, and no later case appends to log_lines, so its line
  // stays last.
  EXPECT_EQ(station->log_lines().back(), "'Write pose': near.center axis Joint 4 set to 4000 (within limits)");
}

// Sets j3 to 0, the value center already holds, and passes text as a JSON number rather than a
// string.
TEST_F(PoseCells, AnUnchangedCellLeavesTheFileAlone) {
  auto station = open(cell_config());
  ASSERT_TRUE(station);
  const fs::path config = dir.path() / "config.kelmor.toml";
  // stat is taken first so the inode can be compared afterwards. A file replaced through a rename
  // would get a new inode even with equal content.
  struct stat before_stat {};
  ASSERT_EQ(::stat(config.c_str(), &before_stat), 0);
  const std::string before = read_text(config);
  auto reply =
      station->command(command::set_axis, Value{{"movement", "near"}, {"pose", "center"}, {"joint", "j3"}, {"text", 0}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(base::json::dump_compact(*reply),
            R"({"after":0,"before":0,"changed":false,"clamped":false,"delta":0,"joint":"j3","reloaded":true,)"
            R"("requested":0})");
  struct stat after_stat {};
  ASSERT_EQ(::stat(config.c_str(), &after_stat), 0);
  EXPECT_EQ(after_stat.st_ino, before_stat.st_ino);
  EXPECT_EQ(read_text(config), before);
  // No backup file is made when nothing is written.
  EXPECT_FALSE(fs::exists(config.string() + ".bak"));
  // This notice is looked for in the shared log, not in log_lines.
  const auto lines = shared_log(*station);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "edit changed nothing for near.center: Joint 3 (still 0): no file written and no walk"),
            lines.end());

  // far is not a movement in the file, and near has no counts for down. Both refusals carry the
  // station_config code.
  const std::vector<std::pair<Value, std::string>> refusals{
      {Value{{"movement", "far"}, {"pose", "center"}, {"joint", "j1"}, {"text", "1"}},
       "movement far not found in config file " + config.string()},
      {Value{{"movement", "near"}, {"pose", "down"}, {"joint", "j1"}, {"text", "1"}},
       "Pose near.down has no joint counts yet. Teach this cell first (read the current position, or nudge one axis "
       "at a time), then write it into the config - no value will be guessed here"},
  };
  for (const auto& [args, message] : refusals) {
    auto refused = station->command(command::set_axis, args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "station_config");
    EXPECT_EQ(refused.error().message(), message);
  }
  // Neither refusal touched the file.
  EXPECT_EQ(read_text(config), before);
}

// Replaces the first occurrence only. A missing pattern returns a marker string, so a case built
// on a wrong pattern fails its comparison instead of quietly testing unchanged text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) return "<" + from + " not found>";
  return text.replace(at, from.size(), to);
}

// The commands on files the station loads in other spellings: a group named
// with a literal string or under a quoted header is edited like any other;
// a [robot] written as dotted keys is left alone with the truthful answer.
TEST_F(PoseCells, EditsFollowEveryLayoutTheReaderAccepts) {
  const fs::path config = dir.path() / "config.kelmor.toml";
  const std::string plain = cell_config().str();
  // Each variant swaps one spelling into the plain text. The reader accepts all of them, so the
  // writer must handle or refuse each one.
  const std::string literal_name = replaced(plain, "name = \"near\"", "name = 'near'");
  const std::string quoted_header = replaced(plain, "[[movements]]", "[[ \"movements\" ]]");
  const std::string literal_robot = replaced(plain, "[robot]", "['robot']");
  ConfigText without_robot = cell_config();
  without_robot.has_robot = false;
  std::string dotted_robot;
  // Rebuilds every key of the robot table as a robot.key line, iterating cell_config().robot in
  // its own order.
  for (const auto& [key, value] : cell_config().robot) dotted_robot += fmt::format("robot.{} = {}\n", key, value);
  // The dotted lines go right after the heading comment of a text that has no [robot] header.
  const std::string dotted = replaced(without_robot.str(), "# Kelmor station\n", "# Kelmor station\n" + dotted_robot);

  const std::string center = "center = [4090, 2048, 0, 2048, 2048, 1200]\n";
  const std::string trimmed = "center = [4090, 2050, 0, 2048, 2048, 1200]\n";
  const std::string up = "up = [2048, 2000, 2048, 2048, 2048, 1200]\n";
  // park_counts is the anchor line: the speed edit adds park_speed and park_time_ms right after
  // it.
  const std::string park = "park_counts = [2043, 2092, 1195, 1250, 2000, 1200]\n";
  // A +2 trim on j2 gives 2048 + 2 = 2050, the trimmed line.
  const Value cell{{"movement", "near"}, {"pose", "center"}, {"joint", "j2"}, {"text", "+2"}};
  // delete_pose on near.up removes the whole up line.
  const Value remove{{"movement", "near"}, {"pose", "up"}};
  const Value speed{{"speed", 250}};
  struct Case {
    const char* name;
    std::string text;
    StationCommand command;
    Value args;
    std::string after;  // the file afterwards, or the error's message after "Failed to write config {path}"
  };
  // For the literal robot header, a speed of 250 replaces move_speed 300 and also inserts
  // park_speed = 250 and park_time_ms = 80 after park_counts. The dotted layout is refused
  // instead.
  const std::vector<Case> cases{
      {"literal name, cell", literal_name, command::set_axis, cell, replaced(literal_name, center, trimmed)},
      {"literal name, delete", literal_name, command::delete_pose, remove, replaced(literal_name, up, "")},
      {"quoted group header, cell", quoted_header, command::set_axis, cell, replaced(quoted_header, center, trimmed)},
      {"literal robot header, speed", literal_robot, command::set_move_speed, speed,
       replaced(replaced(literal_robot, "move_speed = 300", "move_speed = 250"), park,
                park + "park_speed = 250\npark_time_ms = 80\n")},
      {"dotted robot keys, speed", dotted, command::set_move_speed, speed,
       ": the edit could not be placed in this file's layout, so the file was left unchanged ([robot] is written as "
       "dotted keys or an inline table, not under a [robot] header line); make this change by hand"},
  };
  auto station = open(cell_config());
  ASSERT_TRUE(station);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(config, c.text);
    auto reply = station->command(c.command, c.args);
    // Error cases are marked by the ": " prefix in the expected text, which is appended to the
    // fixed failure message.
    if (c.after.starts_with(": ")) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code(), "station_config");
      EXPECT_EQ(reply.error().message(), "Failed to write config " + config.string() + c.after);
      // A refused layout leaves the file as that case wrote it.
      EXPECT_EQ(read_text(config), c.text);
    } else {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(read_text(config), c.after);
    }
  }
}

// Tests enqueue_walk on bare shared fields, with no station. One walk may be in flight and one
// waiting. A request equal to either is unchanged; otherwise it fills the waiting slot or replaces
// what is there. Each of the five owner states refuses and leaves both slots as they were.
TEST(WalkQueue, DecidesMovingQueuedReplacedUnchangedRefused) {
  const JointCounts a{1, 1, 1, 1, 1, 1}, b{2, 2, 2, 2, 2, 2}, c{3, 3, 3, 3, 3, 3};
  struct Case {
    std::string name;
    std::optional<JointCounts> in_flight, waiting;
    // When set, puts the arm under another owner before the request.
    std::function<void(StationSharedFields&)> owner;
    JointCounts asked;
    WalkRequest outcome;
    std::optional<JointCounts> in_flight_after, waiting_after;
  };
  // With nothing queued the request moves at once and becomes the in-flight walk. With both slots
  // full, the third target c replaces the waiting b.
  const std::vector<Case> cases{
      {"empty", {}, {}, {}, a, WalkRequest::moving, a, {}},
      {"in flight", a, {}, {}, b, WalkRequest::queued, a, b},
      {"same as in flight", a, {}, {}, a, WalkRequest::unchanged, a, {}},
      {"same as waiting", a, b, {}, b, WalkRequest::unchanged, a, b},
      {"third target", a, b, {}, c, WalkRequest::replaced, a, c},
      {"calibration", {}, b, [](StationSharedFields& f) { f.calibration_owner = true; }, c, WalkRequest::refused, {}, b},
      {"computing", {}, {}, [](StationSharedFields& f) { f.state_code = kStateComputing; }, c, WalkRequest::refused, {},
       {}},
      {"manual window", {}, {}, [](StationSharedFields& f) { f.manual_deadline = std::chrono::steady_clock::now(); }, c,
       WalkRequest::refused, {}, {}},
      {"teaching", {}, {}, [](StationSharedFields& f) { f.state_code = kStateTeaching; }, c, WalkRequest::refused, {}, {}},
      {"joint walk", {}, {}, [](StationSharedFields& f) { f.joint_walk_active = true; }, c, WalkRequest::refused, {}, {}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    StationSharedFields fields;
    if (t.in_flight) fields.walk_in_flight = QueuedWalk{"near.up", *t.in_flight};
    if (t.waiting) fields.walk_waiting = QueuedWalk{"", *t.waiting};
    // walk_handoff mirrors whether a walk is in flight; the same invariant is checked after every
    // call.
    fields.walk_handoff = t.in_flight.has_value();
    if (t.owner) t.owner(fields);
    // The label is the same for every case, so only counts are compared below.
    const WalkOutcome outcome = enqueue_walk(fields, QueuedWalk{"other", t.asked});
    EXPECT_EQ(outcome.request, t.outcome);
    EXPECT_EQ(fields.walk_in_flight ? std::optional(fields.walk_in_flight->counts) : std::nullopt, t.in_flight_after);
    EXPECT_EQ(fields.walk_waiting ? std::optional(fields.walk_waiting->counts) : std::nullopt, t.waiting_after);
    EXPECT_EQ(fields.walk_handoff, fields.walk_in_flight.has_value());
    if (t.outcome == WalkRequest::refused) {
      // Every refusal carries a reason with this prefix.
      EXPECT_TRUE(outcome.reason.starts_with("cannot walk here right now: "));
    }
  }
  // The label comes first with counts in parentheses; an empty label gives the counts alone.
  EXPECT_EQ(queued_walk_text(QueuedWalk{"near.up", a}), "near.up ([1, 1, 1, 1, 1, 1])");
  EXPECT_EQ(queued_walk_text(QueuedWalk{"", b}), "[2, 2, 2, 2, 2, 2]");
}

TEST_F(PoseCells, NudgeToWalksToTheCell) {
  auto station = open(cell_config());
  ASSERT_TRUE(station);
  // With walk:true, a joint or a text argument is rejected with invalid_args, whichever one is
  // given.
  for (const char* key : {"joint", "text"}) {
    auto refused =
        station->command(command::nudge_to, Value{{"movement", "near"}, {"pose", "up"}, {"walk", true}, {key, "j1"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "invalid_args");
    EXPECT_TRUE(refused.error().message().starts_with(fmt::format("walk:true and {} cannot be given together", key)));
  }
  // down has no counts, so no target exists and nothing is sent.
  auto missing = station->command(command::nudge_to, Value{{"movement", "near"}, {"pose", "down"}, {"walk", true}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot read the counts of cell near.down: not guessing a target to drive the arm");

  auto walk = station->command(command::nudge_to, Value{{"movement", "near"}, {"pose", "up"}, {"walk", true}});
  ASSERT_TRUE(walk) << walk.error().message();
  // The queue was empty, so the walk to up's counts is moving with an empty reason.
  EXPECT_EQ(base::json::dump_compact(*walk), R"({"walk":{"label":"near.up","reason":"","requested":"moving"}})");
  EXPECT_EQ(station->log_lines().back(),
            "'Edit is sync': directly requesting a walk to near.up's current counts (this cell was **not** rewritten)");
  // Waits up to five seconds for the simulated arm to see the walk's traffic.
  ASSERT_TRUE(sim->wait_for_requests(7, std::chrono::seconds(5)));

  // Wait for the walk thread to take the walk off the queue.
  for (int i = 0; i < 500; ++i) {
    {
      // The walk thread writes these fields, so they are read only under the shared mutex.
      std::lock_guard lock(station->shared().mutex);
      // Waiting until the handoff clears keeps the next request from meeting a walk still in
      // flight, where it would be queued rather than moving. After 500 tries of 10 ms the test
      // goes on regardless.
      if (!station->shared().fields.walk_handoff) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // up's j2 holds 2000, so +10 writes 2010 and then walks to the edited cell.
  auto edit = station->command(command::nudge_to,
                               Value{{"movement", "near"}, {"pose", "up"}, {"joint", "j2"}, {"text", "+10"}});
  ASSERT_TRUE(edit) << edit.error().message();
  const std::string json = base::json::dump_compact(*edit);
  EXPECT_TRUE(json.starts_with(R"({"after":2010,"before":2000,"changed":true,)")) << json;
  EXPECT_TRUE(json.ends_with(R"(,"walk":{"label":"near.up","reason":"","requested":"moving"}})")) << json;

  // 2010 matches the target just requested, so the walk outcome is unchanged.
  auto same = station->command(command::nudge_to,
                               Value{{"movement", "near"}, {"pose", "up"}, {"joint", "j2"}, {"text", "2010"}});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ((*same)["walk"]["requested"], "unchanged");
}

TEST_F(PoseCells, AddPoseCopiesAnotherCell) {
  auto station = open(cell_config());
  ASSERT_TRUE(station);
  const fs::path config = dir.path() / "config.kelmor.toml";
  const std::string before = read_text(config);

  {
    // Setting walk_handoff by hand under the mutex makes the arm look busy. add_pose then refuses
    // with arm_busy and writes nothing.
    std::lock_guard lock(station->shared().mutex);
    station->shared().fields.walk_handoff = true;
  }
  auto busy = station->command(command::add_pose, Value{{"movement", "near"}, {"pose", "side"}, {"from", "up"}});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), "arm_busy");
  EXPECT_EQ(busy.error().message(), "cannot add pose right now: The arm is in use by this window (handoff or walk in "
                                    "progress); it resumes shortly");
  {
    std::lock_guard lock(station->shared().mutex);
    station->shared().fields.walk_handoff = false;
  }
  EXPECT_EQ(read_text(config), before);

  // An empty from counts as a missing argument.
  auto none = station->command(command::add_pose, Value{{"movement", "near"}, {"pose", "side"}, {"from", ""}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "missing_arg");

  // copy_from names the source cell here instead of from, and the reply still reports it under
  // from.
  auto added =
      station->command(command::add_pose, Value{{"movement", "near"}, {"pose", "side"}, {"copy_from", "up"}});
  ASSERT_TRUE(added) << added.error().message();
  // The reply gives the copied counts twice: as strings in cells and as integers in joints.
  EXPECT_EQ(base::json::dump_compact(*added),
            R"({"cells":["2048","2000","2048","2048","2048","1200"],"from":"up","joints":[2048,2000,2048,2048,2048,)"
            R"(1200],"label":"near.side","movement":"near","pose":"side","reloaded":true})");
  EXPECT_EQ(station->log_lines().back(),
            "'Add pose': near.side copied Joint 1=2048 Joint 2=2000 Joint 3=2048 Joint 4=2048 Joint 5=2048 Joint 6=1200 "
            "from up");
  EXPECT_NE(read_text(config).find("side = [2048, 2000, 2048, 2048, 2048, 1200]\n"), std::string::npos);

  const std::string kept = read_text(config);
  // Adding a pose name that now exists is refused with station_config, and the file keeps the
  // first copy unchanged.
  auto existing = station->command(command::add_pose, Value{{"movement", "near"}, {"pose", "side"}, {"from", "up"}});
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().code(), "station_config");
  EXPECT_EQ(read_text(config), kept);
}

}  // namespace
}  // namespace station
